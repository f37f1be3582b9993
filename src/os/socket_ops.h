// The socket seam: the few socket calls that TCPSocket makes. One real POSIX
// implementation; tests install a fake that plays a script of answers and keeps
// a transcript of what was sent. Addresses and ports are in network byte order.
#ifndef BRINDLEWAGONER_OS_SOCKET_OPS_H_
#define BRINDLEWAGONER_OS_SOCKET_OPS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SocketOps {
 public:
  enum class Direction { kSend, kReceive };
  // What Receive gives when a stop and continue of the process (or another
  // signal) broke off a bounded wait before any byte came: the caller waits
  // again, for what is left of its bound only.
  static constexpr long kInterrupted = -2;
  // What Send and SendHeld give on a non-blocking socket that takes nothing
  // now (and a blocking one whose bound passed before any byte was taken).
  static constexpr long kWouldBlock = -3;
  // Options of a connected socket, each set to an int.
  enum class Option {
    kNoDelay,           // TCP_NODELAY: 1 sends every block at once (no Nagle)
    kSendBufferBytes,   // SO_SNDBUF: the kernel keeps twice this for its books
    kUnacknowledgedMs,  // TCP_USER_TIMEOUT: the connection ends once sent data
                        // stays unacknowledged this long; never scaled
  };

  virtual ~SocketOps() = default;
  // A new blocking IPv4 stream socket, close-on-exec; -1 on failure.
  virtual int Open() = 0;
  // Connects `fd` to `address`:`port`, giving up after `timeoutMs`; `fd` is
  // blocking again afterwards. True once connected; false with errno the
  // reason.
  virtual bool Connect(int fd, std::uint32_t address, std::uint16_t port, int timeoutMs) = 0;
  // One recv of at most `capacity` bytes: the count, 0 when the peer closed in
  // order, kInterrupted (see above), -1 on any other error (nothing pending on
  // a non-blocking socket included).
  virtual long Receive(int fd, char* data, std::size_t capacity) = 0;
  // One send that never raises SIGPIPE: the count taken (0 when a signal came
  // before any byte was), kWouldBlock, or -1. With `more`, more bytes follow at once: the
  // kernel may hold these back for a fuller segment until a send without it,
  // or until kNoDelay is set again.
  virtual long Send(int fd, const char* data, std::size_t length, bool more) = 0;
  // The relay's path, which may keep a block out of the process: one receive
  // of at most `capacity` bytes on `fd` into the held block, with Receive's
  // results; what an earlier one left unsent is dropped first. Here, and in
  // fakes, the block is held in memory and goes through Receive and Send.
  virtual long ReceiveHeld(int fd, std::size_t capacity);
  // Sends at most `length` bytes from the front of the held block on `fd`,
  // with Send's results, except that a peer that has gone may raise SIGPIPE
  // (which the program ignores); what was taken leaves the block.
  virtual long SendHeld(int fd, std::size_t length, bool more);
  // Waits until `fd` takes bytes again, or has failed, or `ms` have passed
  // (a negative `ms`: no bound). False when the bound passed first or the
  // wait failed; a signal ends the wait early with true.
  virtual bool WaitWritable(int fd, int ms) = 0;
  // Switches `fd` to non-blocking mode; true on success.
  virtual bool SetNonBlocking(int fd) = 0;
  // Bounds every later blocking send and receive on `fd` to `ms` milliseconds.
  virtual bool SetTimeouts(int fd, int ms) = 0;
  // Bounds only the later blocking sends, or receives, on `fd` to `ms`.
  virtual bool SetTimeout(int fd, Direction direction, int ms) = 0;
  // Sets `option` of `fd` to `value`; true on success.
  virtual bool SetOption(int fd, Option option, int value) = 0;
  // Ends the connection in both directions, keeping the descriptor: a call of
  // another thread on it fails at once instead of meeting a reused descriptor.
  virtual void ShutDown(int fd) = 0;
  virtual void Close(int fd) = 0;

 private:
  std::vector<char> held_;
  std::size_t heldFront_ = 0;
  std::size_t heldCount_ = 0;
};

// The real sockets. A `timeScale` above 1 shortens the connect, send and
// receive bounds by that factor (test-only builds, to match the fast clock);
// the shipped binary passes 1.
std::unique_ptr<SocketOps> MakePosixSocketOps(double timeScale);

// The real Connect's wait, exposed for its test: waits until the connect under
// way on the non-blocking `fd` has ended or `ms` have passed. True when the
// connection was made, also when a reset followed at once (as a blocking
// connect returns once the connection is made); false with errno the reason
// (ETIMEDOUT when the bound passed).
bool WaitForConnect(int fd, long ms);

// The system's words for the error number `error` ("Connection refused").
std::string ErrorText(int error);

// The installed implementation; not owned. Until something is installed, the
// real one is used.
void InstallSocketOps(SocketOps* ops);
SocketOps& TheSocketOps();

#endif  // BRINDLEWAGONER_OS_SOCKET_OPS_H_
