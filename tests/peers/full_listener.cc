#include "full_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kMaxFillers = 8;
// A connect on the loopback that the listener takes ends within microseconds.
constexpr int kProbeMs = 300;

enum class Outcome { kConnected, kHangs, kFailed };

// One non-blocking connect to 127.0.0.1:`port`; `*fd` stays open when it
// connected.
Outcome TryConnect(int port, int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (*fd < 0) return Outcome::kFailed;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  Outcome outcome = Outcome::kFailed;
  if (connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    outcome = Outcome::kConnected;
  } else if (errno == EINPROGRESS) {
    pollfd p = {*fd, POLLOUT, 0};
    int ready = poll(&p, 1, kProbeMs);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready == 0) {
      outcome = Outcome::kHangs;
    } else if (ready > 0 && getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
               error == 0) {
      outcome = Outcome::kConnected;
    }
  }
  if (outcome != Outcome::kConnected) {
    close(*fd);
    *fd = -1;
  }
  return outcome;
}

}  // namespace

FullListener::FullListener() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 0) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  for (int i = 0; i < kMaxFillers; ++i) {
    int fd = -1;
    Outcome outcome = TryConnect(port_, &fd);
    if (outcome == Outcome::kConnected) {
      fillers_.push_back(fd);
      continue;
    }
    ready_ = outcome == Outcome::kHangs;
    return;
  }
}

FullListener::~FullListener() {
  for (int fd : fillers_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}
