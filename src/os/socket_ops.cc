#include "os/socket_ops.h"

#include "os/installed_seam.h"

namespace {
SocketOps* installedOps = nullptr;
}  // namespace

void InstallSocketOps(SocketOps* ops) {
  installedOps = ops;
}

SocketOps& TheSocketOps() {
  return InstalledOrDefault(installedOps, [] { return MakePosixSocketOps(1.0); });
}
