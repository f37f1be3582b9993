#include "os/clock.h"

#include "os/console_sink.h"
#include "os/service_notify.h"

namespace {
Clock* installedClock = nullptr;
}  // namespace

void InstallClock(Clock* clock) {
  installedClock = clock;
}

Clock& TheClock() {
  if (installedClock == nullptr) {
    static std::unique_ptr<Clock> fallback = MakeRealClock(1.0);
    installedClock = fallback.get();
  }
  return *installedClock;
}

void SleepMs(int ms) {
  ReleaseBeforePause(ms);
  if (WatchdogSliceMs() == 0) {
    TheClock().SleepMs(ms);
    return;
  }
  FeedWatchdog();
  while (ms > 0) {
    int slice = WatchdogSliceMs();
    int piece = ms < slice ? ms : slice;
    TheClock().SleepMs(piece);
    ms -= piece;
    FeedWatchdog();
  }
}
