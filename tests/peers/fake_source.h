// A fake data source for end-to-end tests: a TCP server on 127.0.0.1 that the
// relay connects to. Each accepted connection follows a script that the test
// sets (bytes to send, a generated stream, silence, a close or a reset), and
// everything the relay sends (the five bytes "\r\nB\r\n" after connecting) is
// recorded per connection. The accessors of PeerServer give the records and
// the bounded waits.
//
//   FakeSource source;                                   // ephemeral port
//   source.SetScript(SourceScript::Stream(7, 0, 500, 20));
//   ... run the relay with -q 127.0.0.1:source.port() ...
//   source.WaitForReceived(0, 5, 5.0);                   // "\r\nB\r\n"
#ifndef BRINDLEWAGONER_TESTS_PEERS_FAKE_SOURCE_H_
#define BRINDLEWAGONER_TESTS_PEERS_FAKE_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer_server.h"
#include "script_table.h"

// What the source does on one connection, in this order: wait `delayMs`;
// send each of `pieces`, pausing `pauseMs` after each; wait for the `gate`
// when there is one; then, with `stream`,
// send the generated stream of `seed` in chunks of `chunkBytes` with
// `chunkPauseMs` after each, `streamBytes` in all (0: until the relay
// closes); then `end`. While sending and pausing it reads and records.
struct SourceScript {
  enum class End {
    kStayOpen,  // keep the connection, reading, until the relay closes it
    kClose,     // close normally
    kReset,     // close with SO_LINGER 0: the relay sees a reset
  };

  int delayMs = 0;
  std::vector<std::string> pieces;
  int pauseMs = 0;
  // When set, after the pieces: wait until it holds (at most 30 s), so that
  // what follows comes after an event the test names.
  std::function<bool()> gate;
  bool stream = false;
  uint32_t seed = 0;
  size_t streamBytes = 0;
  size_t chunkBytes = 1000;
  int chunkPauseMs = 10;
  End end = End::kStayOpen;

  // Send `bytes` at once, then stay open (or `end`).
  static SourceScript Send(const std::string& bytes, End end = End::kStayOpen);
  // Send the pieces one by one with `pauseMs` after each, then `end`.
  static SourceScript SendPieces(const std::vector<std::string>& pieces, int pauseMs,
                                 End end = End::kStayOpen);
  // The generated stream of `seed`: `totalBytes` (0: endless) in chunks of
  // `chunkBytes` every `chunkPauseMs`, then `end`.
  static SourceScript Stream(uint32_t seed, size_t totalBytes, size_t chunkBytes, int chunkPauseMs,
                             End end = End::kStayOpen);
  // Accept and send nothing, keeping the connection open.
  static SourceScript Silent();
  // Close at once after accepting.
  static SourceScript CloseAtOnce();
  // Reset at once after accepting.
  static SourceScript Reset();
  // Send `bytes` bytes of the stream of `seed` (in chunks as Stream), then
  // close.
  static SourceScript CloseAfter(size_t bytes, uint32_t seed = 1, size_t chunkBytes = 1000,
                                 int chunkPauseMs = 10);
};

// `length` bytes of the generated stream of `seed`, starting at `offset`:
// the same bytes a Stream script sends from that position.
std::string StreamBytes(uint32_t seed, size_t offset, size_t length);

class FakeSource : public PeerServer {
 public:
  // Binds 127.0.0.1:`port` (0: ephemeral). With `listenNow` false the port is
  // reserved but refuses connections until StartListening().
  explicit FakeSource(int port = 0, bool listenNow = true);
  ~FakeSource() override;

  // The script for every later connection that has no script of its own
  // (default: Silent()).
  void SetScript(const SourceScript& script) { scripts_.Set(script); }
  // The script for connection `index` only (0 is the first accepted).
  void SetScriptFor(int index, const SourceScript& script) { scripts_.SetFor(index, script); }

  // Bytes sent to the relay on connection `index`, and over all connections.
  std::string Sent(int index) { return Record(index).sent; }
  size_t TotalSent();

 protected:
  void Serve(int& fd, int index) override;

 private:
  ScriptTable<SourceScript> scripts_{SourceScript::Silent()};
};

#endif  // BRINDLEWAGONER_TESTS_PEERS_FAKE_SOURCE_H_
