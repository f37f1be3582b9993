#include "os/service_notify.h"

#include <atomic>
#include <string>

#include "os/clock.h"
#include "os/installed_seam.h"

namespace {

class SilentNotifier : public ServiceNotifier {
 public:
  void Send(std::string_view) override {}
  double WatchdogSeconds() override { return 0; }
};

ServiceNotifier* installed = nullptr;
std::string lastStatus;
std::atomic<bool> finalSent{false};
bool fed = false;
double lastFeed = 0;

// A check pings once a fifth of the period has passed, so a check every
// poll keeps the gap below a third; a pause sleeps in quarters, each ended by
// a ping.
constexpr double kFeedFraction = 0.2;
constexpr double kSliceFraction = 0.25;

ServiceNotifier& TheNotifier() {
  return InstalledOrDefault(installed, [] { return std::make_unique<SilentNotifier>(); });
}

}  // namespace

void InstallServiceNotifier(ServiceNotifier* notifier) {
  installed = notifier;
  lastStatus.clear();
  finalSent = false;
  fed = false;
}

void NotifyReady() {
  TheNotifier().Send("READY=1");
}

void NotifyStatus(std::string_view text) {
  if (finalSent || text == lastStatus) return;
  lastStatus = std::string(text);
  TheNotifier().Send("STATUS=" + lastStatus);
}

void NotifyFinalStatus(std::string_view text) {
  finalSent = true;
  installed->Send("STATUS=" + std::string(text));
}

void FeedWatchdog() {
  double period = TheNotifier().WatchdogSeconds();
  if (period <= 0) return;
  double now = NowSeconds();
  if (fed && now - lastFeed < period * kFeedFraction) return;
  TheNotifier().Send("WATCHDOG=1");
  fed = true;
  lastFeed = now;
}

int WatchdogSliceMs() {
  double period = TheNotifier().WatchdogSeconds();
  if (period <= 0) return 0;
  double due = fed ? lastFeed + period * kSliceFraction - NowSeconds() : 0;
  double slice = (due > 0 ? due : period * kSliceFraction) * 1000.0;
  return slice < 1.0 ? 1 : slice > 1e9 ? 1000000000 : static_cast<int>(slice);
}
