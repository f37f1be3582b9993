#include "os/clock.h"

namespace {
Clock* installedClock = nullptr;
}  // namespace

void InstallClock(Clock* clock) { installedClock = clock; }

Clock& TheClock() {
  if (installedClock == nullptr) {
    static std::unique_ptr<Clock> fallback = MakeRealClock(1.0);
    installedClock = fallback.get();
  }
  return *installedClock;
}
