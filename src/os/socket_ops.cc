#include "os/socket_ops.h"

#include "os/installed_seam.h"

namespace {
SocketOps* installedOps = nullptr;
}  // namespace

void InstallSocketOps(SocketOps* ops) {
  installedOps = ops;
}

long SocketOps::ReceiveHeld(int fd, std::size_t capacity) {
  if (held_.size() < capacity) held_.resize(capacity);
  heldFront_ = 0;
  heldCount_ = 0;
  long n = Receive(fd, held_.data(), capacity);
  if (n > 0 && static_cast<std::size_t>(n) <= capacity) heldCount_ = static_cast<std::size_t>(n);
  return n;
}

long SocketOps::SendHeld(int fd, std::size_t length, bool more) {
  if (length > heldCount_) length = heldCount_;
  if (length == 0) return -1;  // nothing held: a caller's error, not a send
  long n = Send(fd, held_.data() + heldFront_, length, more);
  if (n > 0 && static_cast<std::size_t>(n) <= length) {
    heldFront_ += static_cast<std::size_t>(n);
    heldCount_ -= static_cast<std::size_t>(n);
  }
  return n;
}

SocketOps& TheSocketOps() {
  return InstalledOrDefault(installedOps, [] { return MakePosixSocketOps(1.0); });
}
