#include "os/clock.h"

#include "os/installed_seam.h"

namespace {
Clock* installedClock = nullptr;
}  // namespace

void InstallClock(Clock* clock) {
  installedClock = clock;
}

Clock& TheClock() {
  return InstalledOrDefault(installedClock, [] { return MakeRealClock(1.0); });
}
