// A service manager for unit tests: keeps every message with the time of the
// installed clock when it was sent, and asks for the watchdog period it is
// given.
#ifndef BRINDLEWAGONER_TESTS_FAKE_SERVICE_NOTIFIER_H_
#define BRINDLEWAGONER_TESTS_FAKE_SERVICE_NOTIFIER_H_

#include <string>
#include <string_view>
#include <vector>

#include "os/clock.h"
#include "os/service_notify.h"

class FakeServiceNotifier : public ServiceNotifier {
 public:
  struct Sent {
    std::string message;
    double at;
  };

  void Send(std::string_view message) override {
    sent.push_back({std::string(message), NowSeconds()});
  }
  double WatchdogSeconds() override { return watchdogSeconds; }

  // The texts of the STATUS= messages, in order.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> texts;
    for (const Sent& s : sent) {
      if (s.message.rfind("STATUS=", 0) == 0) texts.push_back(s.message.substr(7));
    }
    return texts;
  }
  // The times of the WATCHDOG=1 messages.
  std::vector<double> Pings() const {
    std::vector<double> times;
    for (const Sent& s : sent) {
      if (s.message == "WATCHDOG=1") times.push_back(s.at);
    }
    return times;
  }

  double watchdogSeconds = 0;
  std::vector<Sent> sent;
};

#endif  // BRINDLEWAGONER_TESTS_FAKE_SERVICE_NOTIFIER_H_
