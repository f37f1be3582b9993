// The real notifier against a datagram socket of the test's own, as systemd
// offers it in NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "os/service_notify.h"

namespace {

class PosixNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr ? tmp : "/tmp") + "/brindlewagoner-e2e-notify-" +
           std::to_string(::getpid());
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  void TearDown() override {
    ::close(fd);
    ::unlink(path.c_str());
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  // The next datagram, or "" when none is waiting.
  std::string Received() {
    char data[256];
    ssize_t n = ::recv(fd, data, sizeof data, MSG_DONTWAIT);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
  }

  std::string path;
  int fd = -1;
};

TEST_F(PosixNotifierTest, SendsEachMessageAsOneDatagram) {
  auto notifier = MakePosixServiceNotifier();
  notifier->Send("READY=1");
  notifier->Send("STATUS=relaying, 1234 bytes/s over the last 50 s");
  EXPECT_EQ("READY=1", Received());
  EXPECT_EQ("STATUS=relaying, 1234 bytes/s over the last 50 s", Received());
  EXPECT_EQ(0, notifier->WatchdogSeconds());
}

TEST_F(PosixNotifierTest, TheWatchdogIsThisProcessOnlyWhenWatchdogPidNamesIt) {
  const struct {
    const char* usec;
    std::string pid;  // empty: unset
    double seconds;
  } cases[] = {
      {"90000000", "", 90.0},
      {"90000000", std::to_string(::getpid()), 90.0},
      {"90000000", std::to_string(::getpid() + 1), 0.0},
      {"0", "", 0.0},
      {"garbage", "", 0.0},
  };
  for (const auto& c : cases) {
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(c.seconds, MakePosixServiceNotifier()->WatchdogSeconds()) << c.usec << " " << c.pid;
  }
}

TEST_F(PosixNotifierTest, WithoutNotifySocketNothingIsSentAndThereIsNoWatchdog) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "90000000", 1);
  auto notifier = MakePosixServiceNotifier();
  notifier->Send("READY=1");
  EXPECT_EQ("", Received());
  EXPECT_EQ(0, notifier->WatchdogSeconds());
}

}  // namespace
