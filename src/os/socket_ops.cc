#include "os/socket_ops.h"

namespace {
SocketOps* installedOps = nullptr;
}  // namespace

void InstallSocketOps(SocketOps* ops) {
  installedOps = ops;
}

SocketOps& TheSocketOps() {
  if (installedOps == nullptr) {
    static std::unique_ptr<SocketOps> fallback = MakePosixSocketOps(1.0);
    installedOps = fallback.get();
  }
  return *installedOps;
}
