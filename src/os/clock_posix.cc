#include <chrono>
#include <thread>

#include "os/clock.h"

namespace {

class RealClock : public Clock {
 public:
  explicit RealClock(double timeScale)
      : timeScale_(timeScale), origin_(std::chrono::steady_clock::now()) {}

  double NowSeconds() override {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - origin_;
    return elapsed.count() * timeScale_;
  }

  void SleepMs(int ms) override {
    if (ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms / timeScale_));
  }

  std::time_t CalendarNow() override { return std::time(nullptr); }

 private:
  const double timeScale_;
  const std::chrono::steady_clock::time_point origin_;
};

}  // namespace

std::unique_ptr<Clock> MakeRealClock(double timeScale) {
  return std::make_unique<RealClock>(timeScale);
}
