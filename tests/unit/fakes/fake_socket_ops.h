// Sockets for unit tests. Each peer is known by its port (host byte order):
// the test scripts its connect results and receive answers, and reads back
// what was sent to it. A socket belongs to the peer it was connected to.
#ifndef BRINDLEWAGONER_TESTS_FAKE_SOCKET_OPS_H_
#define BRINDLEWAGONER_TESTS_FAKE_SOCKET_OPS_H_

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/socket_ops.h"

struct FakeAnswer {
  enum Kind { kData, kWouldBlock, kClosed, kError } kind;
  std::string bytes;  // for kData

  static FakeAnswer Data(std::string bytes) { return {kData, std::move(bytes)}; }
  static FakeAnswer WouldBlock() { return {kWouldBlock, {}}; }
  static FakeAnswer Closed() { return {kClosed, {}}; }
  static FakeAnswer Error() { return {kError, {}}; }
};

struct FakePeer {
  std::deque<bool> connectResults;    // next connects; empty means success
  std::deque<FakeAnswer> receives;    // next receives
  FakeAnswer whenEmpty = FakeAnswer::WouldBlock();  // once `receives` is used up
  std::deque<long> sendResults;       // forced send results; empty means all taken
  std::string sent;                   // every byte taken by a send, in order
  int connects = 0;                   // successful connects
  int connectAttempts = 0;            // all connects
  int receiveCalls = 0;
  std::vector<std::string> sends;     // each send's bytes
  bool nonBlocking = false;           // of the latest socket
  int timeoutMs = 0;                  // of the latest socket
  std::uint32_t address = 0;          // of the latest connect, network order
};

class FakeSocketOps : public SocketOps {
 public:
  // The peer at `port`, made on first use.
  FakePeer& Peer(int port) { return peers_[port]; }

  int Open() override;
  bool Connect(int fd, std::uint32_t address, std::uint16_t port) override;
  long Receive(int fd, char* data, std::size_t capacity) override;
  long Send(int fd, const char* data, std::size_t length) override;
  bool SetNonBlocking(int fd) override;
  bool SetTimeouts(int fd, int ms) override;
  void Shutdown(int fd) override;
  void Close(int fd) override;

  bool failOpen = false;         // Open fails while set
  std::set<int> openFds;         // sockets opened and not yet closed
  std::set<int> shutDownFds;     // sockets shut down
  std::vector<std::string> log;  // "open 3", "connect 3 2101 ok", "close 3", ...

 private:
  FakePeer* PeerOf(int fd);

  std::map<int, FakePeer> peers_;
  std::map<int, int> portOfFd_;
  int nextFd_ = 3;
};

#endif  // BRINDLEWAGONER_TESTS_FAKE_SOCKET_OPS_H_
