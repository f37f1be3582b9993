#include "os/clock.h"

#include "os/console_sink.h"
#include "os/installed_seam.h"
#include "os/service_notify.h"

namespace {
Clock* installedClock = nullptr;
}  // namespace

void InstallClock(Clock* clock) {
  installedClock = clock;
}

Clock& TheClock() {
  return InstalledOrDefault(installedClock, [] { return MakeRealClock(1.0); });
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
