// Sockets for unit tests. Each peer is known by its port (host byte order):
// the test scripts its connect results, receive answers and send results, and
// reads back what was sent to it. A socket belongs to the peer it was
// connected to. With a clock, answers and sends may take time: the clock
// advances by it, and a receive whose answer comes later than its bound
// returns -1 once the bound has passed.
#ifndef BRINDLEWAGONER_TESTS_FAKE_SOCKET_OPS_H_
#define BRINDLEWAGONER_TESTS_FAKE_SOCKET_OPS_H_

#include <arpa/inet.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "os/socket_ops.h"

// 127.0.0.1 in network byte order, as the configuration stores it.
inline const std::uint32_t kLoopbackAddress = htonl(INADDR_LOOPBACK);

struct FakeAnswer {
  // kInterrupted: a stop and continue of the process breaks the wait off.
  enum Kind { kData, kWouldBlock, kClosed, kError, kInterrupted } kind;
  std::string bytes;  // for kData
  int delayMs = 0;    // how long after the receive begins the answer comes

  static FakeAnswer Data(std::string bytes) { return {kData, std::move(bytes)}; }
  static FakeAnswer WouldBlock() { return {kWouldBlock, {}}; }
  static FakeAnswer Closed() { return {kClosed, {}}; }
  static FakeAnswer Error() { return {kError, {}}; }
  static FakeAnswer Interrupted() { return {kInterrupted, {}}; }
  // The same answer, `ms` after the receive begins.
  FakeAnswer After(int ms) const {
    FakeAnswer later = *this;
    later.delayMs = ms;
    return later;
  }
};

struct FakeSendResult {
  FakeSendResult(long taken, int delayMs = 0) : taken(taken), delayMs(delayMs) {}
  long taken;   // bytes taken; 0: a signal came first; -1: the send failed
  int delayMs;  // how long the send takes
};

struct FakePeer {
  std::deque<bool> connectResults;                  // next connects; empty means success
  std::deque<int> connectErrors;                    // errno of the next failed connects;
                                                    // empty means ECONNREFUSED
  std::deque<FakeAnswer> receives;                  // next receives
  FakeAnswer whenEmpty = FakeAnswer::WouldBlock();  // once `receives` is used up
  std::deque<FakeSendResult> sendResults;           // next sends; empty means all taken at once
  std::string sent;                                 // every byte taken by a send, in order
  int connects = 0;                                 // successful connects
  int connectAttempts = 0;                          // all connects
  int receiveCalls = 0;
  std::vector<std::string> sends;  // each send's bytes
  std::vector<bool> sendsMore;     // each send's `more`
  int noDelaySets = 0;             // SetOption of kNoDelay to 1 (a push)
  bool nonBlocking = false;        // of the latest socket
  int connectTimeoutMs = 0;        // of the latest connect
  int timeoutMs = 0;               // of the latest socket, by SetTimeouts
  int sendTimeoutMs = 0;           // the bounds of the latest socket now
  int receiveTimeoutMs = 0;
  std::vector<int> sendTimeouts;  // every SetTimeout, in order
  std::vector<int> receiveTimeouts;
  std::uint32_t address = 0;                 // of the latest connect, network order
  std::map<SocketOps::Option, int> options;  // of the latest socket, by SetOption
  // The next this many calls fail and set nothing.
  int nonBlockingFailures = 0;  // SetNonBlocking
  int timeoutsFailures = 0;     // SetTimeouts
  int optionFailures = 0;       // SetOption
};

class FakeSocketOps : public SocketOps {
 public:
  // The peer at `port`, made on first use.
  FakePeer& Peer(int port) { return peers_[port]; }

  int Open() override;
  bool Connect(int fd, std::uint32_t address, std::uint16_t port, int timeoutMs) override;
  long Receive(int fd, char* data, std::size_t capacity) override;
  long Send(int fd, const char* data, std::size_t length, bool more) override;
  bool WaitWritable(int fd, int ms) override;
  bool SetNonBlocking(int fd) override;
  bool SetTimeouts(int fd, int ms) override;
  bool SetTimeout(int fd, Direction direction, int ms) override;
  bool SetOption(int fd, Option option, int value) override;
  void ShutDown(int fd) override;
  void Close(int fd) override;

  FakeClock* clock = nullptr;    // advanced by delayed answers and sends
  bool failOpen = false;         // Open fails while set
  bool failOptions = false;      // SetOption fails (and sets nothing) while set
  std::set<int> openFds;         // sockets opened and not yet closed
  std::set<int> shutDownFds;     // sockets shut down
  std::vector<std::string> log;  // "open 3", "connect 3 2101 ok", "close 3", ...

 private:
  FakePeer* PeerOf(int fd);
  void Advance(int ms);

  std::map<int, FakePeer> peers_;
  std::map<int, int> portOfFd_;
  int nextFd_ = 3;
};

#endif  // BRINDLEWAGONER_TESTS_FAKE_SOCKET_OPS_H_
