// A fake NTRIP caster for end-to-end tests: a TCP server (on 127.0.0.1 unless
// told otherwise) that the relay logs in to. On each accepted connection it reads the login
// request up to the empty line "\r\n\r\n" (at most 8 KiB, at most 10 s) and
// records it, answers as the script says, and then records the relayed bytes,
// stops reading (to fill the relay's send buffer), or closes. The accessors
// of PeerServer give the records (`request`, `received`) and bounded waits.
//
//   FakeCaster caster;                             // answers "ICY 200 OK\r\n"
//   ... run the relay with -c 127.0.0.1:caster.port():MOUNT:pw ...
//   caster.WaitForReceived(0, 10000, 5.0);         // 10000 relayed bytes
//   EXPECT_EQ(caster.Request(0), "SOURCE pw /MOUNT\r\n...");
#ifndef BRINDLEWAGONER_TESTS_PEERS_FAKE_CASTER_H_
#define BRINDLEWAGONER_TESTS_PEERS_FAKE_CASTER_H_

#include <map>
#include <string>
#include <vector>

#include "peer_server.h"
#include "script_table.h"

// What the caster does on one connection once the request is in (or the
// request timed out): send each of `reply` with `piecePauseMs` between the
// pieces (no pieces: no reply; each piece in a segment of its own), then
// `after`.
struct CasterScript {
  enum class After {
    kRecord,       // read and record everything until the relay closes
    kStopReading,  // read nothing more; notice the relay's close (once its FIN gets
                   // through the full window, which may be never)
    kClose,        // close normally
    kReset,        // close with SO_LINGER 0
    kResetOnData,  // record until relayed bytes arrive (at most 10 s), then reset
    kReadSlowly,   // read at most `readBytes` every `readPauseMs` until the relay closes
  };

  std::vector<std::string> reply = {"ICY 200 OK\r\n"};
  int piecePauseMs = 0;
  After after = After::kRecord;
  size_t readBytes = 0;
  int readPauseMs = 0;

  // "ICY 200 OK\r\n", then record.
  static CasterScript Accept();
  // `text` in one piece, then `after` (a refusal: the relay closes anyway).
  static CasterScript Reply(const std::string& text, After after = After::kRecord);
  // The pieces with `pauseMs` between them; then record.
  static CasterScript ReplyInPieces(const std::vector<std::string>& pieces, int pauseMs);
  // Close without a reply.
  static CasterScript CloseWithoutReply();
  // No reply; keep the connection open and record until the relay closes.
  static CasterScript Silent();
  // Bytes that are no reply of a caster, then record.
  static CasterScript Garbage();
  // Accept, then read nothing more (use a small receive buffer).
  static CasterScript AcceptThenStopReading();
  // Accept, then close at once.
  static CasterScript AcceptThenClose();
  // Accept, then read at most `bytes` every `pauseMs` (use a small receive
  // buffer, so the relay's sends wait for the reads).
  static CasterScript AcceptThenReadSlowly(size_t bytes, int pauseMs);
};

// The bytes Garbage() sends.
extern const char kCasterGarbage[];

class FakeCaster : public PeerServer {
 public:
  // Binds `address`:`port` (0: ephemeral). `receiveBufferBytes` > 0 sets
  // SO_RCVBUF on the listener (inherited by every accepted connection), so
  // that a caster that stops reading fills the relay's send buffer soon;
  // `maxSegmentBytes` > 0 sets the segment size (see PeerServer).
  explicit FakeCaster(int port = 0, int receiveBufferBytes = 0, bool listenNow = true,
                      const std::string& address = "127.0.0.1", int maxSegmentBytes = 0);
  ~FakeCaster() override;

  // The script for every later connection without one of its own (default:
  // Accept()), and for connection `index` only.
  void SetScript(const CasterScript& script) { scripts_.Set(script); }
  void SetScriptFor(int index, const CasterScript& script) { scripts_.SetFor(index, script); }

  // The login request of connection `index` as received, up to and with the
  // empty line (empty when none came).
  std::string Request(int index) { return Record(index).request; }
  // Waits until connection `index` has a complete request; false at the
  // deadline.
  bool WaitForRequest(int index, double timeoutSeconds);

 protected:
  void Serve(int& fd, int index) override;

 private:
  ScriptTable<CasterScript> scripts_{CasterScript()};
};

#endif  // BRINDLEWAGONER_TESTS_PEERS_FAKE_CASTER_H_
