// A clock for unit tests: time stands still until a sleep, which advances it at
// once. Keeps every sleep it was asked for.
#ifndef BRINDLEWAGONER_TESTS_FAKE_CLOCK_H_
#define BRINDLEWAGONER_TESTS_FAKE_CLOCK_H_

#include <ctime>
#include <vector>

#include "os/clock.h"

class FakeClock : public Clock {
 public:
  double NowSeconds() override { return now; }
  void SleepMs(int ms) override {
    sleeps.push_back(ms);
    now += ms / 1000.0;
  }
  std::time_t CalendarNow() override { return calendar; }

  double now = 1000.0;
  std::time_t calendar = 1688461507;  // Tue Jul 04 09:05:07 2023 UTC
  std::vector<int> sleeps;            // every SleepMs, in order
};

#endif  // BRINDLEWAGONER_TESTS_FAKE_CLOCK_H_
