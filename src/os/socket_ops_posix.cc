#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/socket_ops.h"

namespace {

// 64 bits: a 32-bit long of milliseconds since boot runs out after 24 days.
std::int64_t MonotonicMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool WaitForConnect(int fd, long ms) {
  const std::int64_t deadline = MonotonicMs() + ms;
  for (;;) {
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p = {fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    // A reset (or an end) that came right after the connection was made: it
    // was made, as a blocking connect would have returned, and the first
    // receive or send meets the reset.
    if (error == 0 || error == ECONNRESET || error == EPIPE) return true;
    errno = error;
    return false;
  }
}

std::string ErrorText(int error) {
  char text[256];
  // The GNU strerror_r: its text, which may not be the buffer.
  return strerror_r(error, text, sizeof text);
}

namespace {

class PosixSocketOps : public SocketOps {
 public:
  explicit PosixSocketOps(double timeScale) : timeScale_(timeScale) {}
  ~PosixSocketOps() override { ClosePipe(); }
  PosixSocketOps(const PosixSocketOps&) = delete;
  PosixSocketOps& operator=(const PosixSocketOps&) = delete;

  int Open() override { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  // A blocking connect would wait for the kernel's SYN retries (over two
  // minutes against a host that drops them): connect without blocking and
  // wait for the outcome with the bound.
  bool Connect(int fd, std::uint32_t address, std::uint16_t port, int timeoutMs) override {
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = port;
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    if (!up && errno == EINPROGRESS) up = WaitForConnect(fd, ScaledMicros(timeoutMs) / 1000);
    const int error = errno;
    if (::fcntl(fd, F_SETFL, flags) != 0) return false;
    errno = error;
    return up;
  }

  // A receive with a bound that a stop and continue broke off would start
  // the whole bound again if retried here: the caller knows what is left.
  long Receive(int fd, char* data, std::size_t capacity) override {
    ssize_t n = ::recv(fd, data, capacity, 0);
    if (n < 0 && errno == EINTR) return kInterrupted;
    return static_cast<long>(n);
  }

  long Send(int fd, const char* data, std::size_t length, bool more) override {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    return SendResult(n);
  }

  // The block moves from socket to socket through a pipe, by reference to
  // the kernel's pages: it is never copied into the process and out again.
  // Where no pipe can be had, or the kernel cannot splice the socket, the
  // block goes through memory as it does by default.
  long ReceiveHeld(int fd, std::size_t capacity) override {
    DropHeld();
    if (!PipeReady()) return SocketOps::ReceiveHeld(fd, capacity);
    ssize_t n =
        ::splice(fd, nullptr, pipe_[1], nullptr, capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    // Not for this socket, this kernel or this sandbox: memory from now on.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
      spliceFailed_ = true;
      return SocketOps::ReceiveHeld(fd, capacity);
    }
    if (n < 0 && errno == EINTR) return kInterrupted;
    if (n > 0) piped_ = static_cast<std::size_t>(n);
    return static_cast<long>(n);
  }

  long SendHeld(int fd, std::size_t length, bool more) override {
    if (!PipeReady()) return SocketOps::SendHeld(fd, length, more);
    if (length > piped_) length = piped_;
    if (length == 0) return -1;  // nothing held: a caller's error, not a send
    // No MSG_NOSIGNAL here: a peer that has gone raises SIGPIPE, which the
    // program ignores, and the splice fails with EPIPE.
    ssize_t n = ::splice(pipe_[0], nullptr, fd, nullptr, length,
                         SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0));
    if (n > 0) piped_ -= static_cast<std::size_t>(n);
    return SendResult(n);
  }

  bool WaitWritable(int fd, int ms) override {
    pollfd writable = {fd, POLLOUT, 0};
    int ready =
        ::poll(&writable, 1, ms < 0 ? -1 : static_cast<int>((ScaledMicros(ms) + 999) / 1000));
    return ready > 0 || (ready < 0 && errno == EINTR);
  }

  bool SetNonBlocking(int fd) override {
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }

  bool SetTimeouts(int fd, int ms) override {
    return SetTimeout(fd, Direction::kSend, ms) && SetTimeout(fd, Direction::kReceive, ms);
  }

  bool SetTimeout(int fd, Direction direction, int ms) override {
    long micros = ScaledMicros(ms);
    timeval bound;
    bound.tv_sec = micros / 1000000;
    bound.tv_usec = micros % 1000000;
    int option = direction == Direction::kSend ? SO_SNDTIMEO : SO_RCVTIMEO;
    return ::setsockopt(fd, SOL_SOCKET, option, &bound, sizeof bound) == 0;
  }

  bool SetOption(int fd, Option option, int value) override {
    int level = IPPROTO_TCP;
    int name = TCP_NODELAY;
    if (option == Option::kSendBufferBytes) {
      level = SOL_SOCKET;
      name = SO_SNDBUF;
    } else if (option == Option::kUnacknowledgedMs) {
      name = TCP_USER_TIMEOUT;
    }
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  }

  void ShutDown(int fd) override { ::shutdown(fd, SHUT_RDWR); }

  void Close(int fd) override { ::close(fd); }

 private:
  static long SendResult(ssize_t n) {
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return -1;
  }

  // Whether the held block is kept in the pipe, made at the first use.
  bool PipeReady() {
    if (spliceFailed_) return false;
    if (pipe_[0] < 0 && ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      spliceFailed_ = true;
    }
    return !spliceFailed_;
  }

  // Empties the pipe of a block that was not sent (a lost caster, a block
  // dropped on purpose). Should the pipe not give them up, a new one is
  // made: a block must never follow bytes left of another.
  void DropHeld() {
    char scrap[4096];
    while (piped_ > 0) {
      ssize_t n = ::read(pipe_[0], scrap, piped_ < sizeof scrap ? piped_ : sizeof scrap);
      if (n <= 0 || static_cast<std::size_t>(n) > piped_) {
        ClosePipe();
        PipeReady();
        break;
      }
      piped_ -= static_cast<std::size_t>(n);
    }
    piped_ = 0;
  }

  void ClosePipe() {
    for (int& end : pipe_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  // At least 1: a socket timeout of 0 would mean no bound at all.
  long ScaledMicros(int ms) const {
    long micros = static_cast<long>(ms * 1000.0 / timeScale_);
    return micros < 1 ? 1 : micros;
  }

  const double timeScale_;
  int pipe_[2] = {-1, -1};
  std::size_t piped_ = 0;  // bytes of the held block in the pipe
  bool spliceFailed_ = false;
};

}  // namespace

std::unique_ptr<SocketOps> MakePosixSocketOps(double timeScale) {
  return std::make_unique<PosixSocketOps>(timeScale);
}
