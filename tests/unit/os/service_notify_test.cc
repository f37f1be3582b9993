#include "os/service_notify.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service_notifier.h"
#include "os/clock.h"

namespace {

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClock(&clock);
    InstallServiceNotifier(&notifier);
  }
  void TearDown() override {
    InstallServiceNotifier(nullptr);
    InstallClock(nullptr);
  }

  FakeClock clock;
  FakeServiceNotifier notifier;
};

TEST_F(ServiceNotifyTest, PollsPingOnlyWhenAFifthOfThePeriodHasPassed) {
  notifier.watchdogSeconds = 2.0;
  for (int i = 0; i < 1000; ++i) {  // 1000 polls without time passing
    FeedWatchdog();
  }
  EXPECT_EQ(1u, notifier.Pings().size());
  for (int i = 0; i < 100; ++i) {  // 10 s of 100-ms polls
    clock.now += 0.1;
    FeedWatchdog();
  }
  EXPECT_EQ(26u, notifier.Pings().size());
}

TEST_F(ServiceNotifyTest, ReadyOnceAndAStatusOnlyWhenItChanges) {
  NotifyReady();
  NotifyStatus("relaying");
  NotifyStatus("relaying");
  NotifyStatus("connecting to source, attempt 1");
  NotifyStatus("relaying");
  ASSERT_EQ(4u, notifier.sent.size());
  EXPECT_EQ("READY=1", notifier.sent[0].message);
  EXPECT_EQ((std::vector<std::string>{"relaying", "connecting to source, attempt 1", "relaying"}),
            notifier.Statuses());
}

}  // namespace
