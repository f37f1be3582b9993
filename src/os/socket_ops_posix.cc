#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/socket_ops.h"

namespace {

class PosixSocketOps : public SocketOps {
 public:
  explicit PosixSocketOps(double timeScale) : timeScale_(timeScale) {}

  int Open() override { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  bool Connect(int fd, std::uint32_t address, std::uint16_t port) override {
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = port;
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  }

  long Receive(int fd, char* data, std::size_t capacity) override {
    for (;;) {
      ssize_t n = ::recv(fd, data, capacity, 0);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  long Send(int fd, const char* data, std::size_t length) override {
    for (;;) {
      ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  bool SetNonBlocking(int fd) override {
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }

  bool SetTimeouts(int fd, int ms) override {
    long micros = static_cast<long>(ms * 1000.0 / timeScale_);
    if (micros < 1) micros = 1;
    timeval bound;
    bound.tv_sec = micros / 1000000;
    bound.tv_usec = micros % 1000000;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
  }

  void Shutdown(int fd) override { ::shutdown(fd, SHUT_RDWR); }

  void Close(int fd) override { ::close(fd); }

 private:
  const double timeScale_;
};

}  // namespace

std::unique_ptr<SocketOps> MakePosixSocketOps(double timeScale) {
  return std::make_unique<PosixSocketOps>(timeScale);
}
