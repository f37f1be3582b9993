#include "relay/shutdown.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_service_notifier.h"
#include "os/console_sink.h"
#include "os/failed_runs.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "relay/process_state.h"
#include "relay/relay.h"
#include "relay_fixture.h"
#include "string_sink.h"
#include "test_protocol_file.h"

namespace {

// Console text straight to standard error, where a death test can see it.
class StderrSink : public ConsoleSink {
 public:
  void Write(const char* data, std::size_t n) override { WriteToStderr(data, n); }
  OutputKind Kind() override { return OutputKind::kStream; }
  bool IsUtf8() override { return false; }
};

// The console's last output on a terminal whose cursor is hidden: the cursor
// below the status area, then shown.
constexpr char kLastOutput[] = "\x1b[30;1H\x1b[?25h";

class ShutdownTest : public RelayTest {
 protected:
  // A terminal with the cursor hidden, as while relaying.
  void UseTerminal() {
    console = StringSink(true, false);
    screen.Use(console);
    screen->Prepare(nullptr);
    console.text.clear();
  }

  // Both links up, as while relaying; returns their descriptors.
  void ConnectBoth() {
    ASSERT_TRUE(sourceSocket.Connect(config.sourceAddress, kSourcePort));
    ASSERT_TRUE(casterSocket.Connect(config.casterAddress, kCasterPort));
  }

  // The steps with both links up on a terminal: both links shut down, and
  // nothing on the console but its last output.
  void RunStepsWithBothLinksUp() {
    ConnectBoth();
    UseTerminal();
    std::set<int> links = sockets.openFds;

    InterruptShutdownSteps(screen);

    EXPECT_EQ(links, sockets.shutDownFds);
    EXPECT_FALSE(sourceSocket.connected);
    EXPECT_FALSE(casterSocket.connected);
    EXPECT_FALSE(sourceLink.load()->IsOpen());
    EXPECT_EQ(kLastOutput, console.text);
  }
};

TEST_F(ShutdownTest, TheStepsRecordTheEndThenCloseBothLinksAndTheFileSilently) {
  LogEvent("caster connection successful");
  RunStepsWithBothLinksUp();
  EXPECT_TRUE(console.finished);
  LogEvent("source connection lost");  // after the close: dropped
  EXPECT_EQ(
      (std::vector<std::string>{"caster connection successful", "program terminated by user"}),
      Events());
}

// A user's end: the station's next run starts without a pause, and the
// service's last status line says how it ended; nothing the main thread
// sends afterwards replaces it.
TEST_F(ShutdownTest, TheStepsForgetTheFailedRunsAndLeaveTheLastStatusLine) {
  const std::string dir = ::testing::TempDir() + "interrupt_runs_" + std::to_string(::getpid());
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  UseFailedRunsDirectory(dir.c_str());
  NoteFailedRun();
  UseFailedRunsDirectory(dir.c_str());
  ASSERT_EQ(1, FailedRuns());
  FakeServiceNotifier notifier;
  InstallServiceNotifier(&notifier);
  ConnectBoth();

  InterruptShutdownSteps(screen);
  NotifyStatus("relaying");

  EXPECT_EQ(std::vector<std::string>{"ended by the user: program terminated by user"},
            notifier.Statuses());
  EXPECT_NE(0, ::access((dir + "/" + kFailedRunsFile).c_str(), F_OK));
  InstallServiceNotifier(nullptr);
  UseFailedRunsDirectory(nullptr);
  ::rmdir(dir.c_str());
}

TEST_F(ShutdownTest, WithoutAProtocolFileTheStepsOnlyCloseTheLinks) {
  CloseProtocolFile();
  std::remove(protocolPath.c_str());
  protocolEnabled = false;
  RunStepsWithBothLinksUp();
  EXPECT_NE(0, access(protocolPath.c_str(), F_OK));
}

// Sockets whose shutdown waits until the main thread has asked for two more
// records: a record the interrupt writes before the links close, but not in
// one step with the file's close, would then be followed by one of those.
class CloseAfterRecordsOps : public FakeSocketOps {
 public:
  void ShutDown(int fd) override {
    int seen = requested;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (requested < seen + 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;  // the main thread could not ask: the test proves nothing
        break;
      }
      std::this_thread::yield();
    }
    FakeSocketOps::ShutDown(fd);
  }
  std::atomic<int> requested{0};
  std::atomic<bool> timedOut{false};
};

TEST_F(ShutdownTest, NoRecordOfTheMainThreadFollowsOrTearsTheLastOne) {
  CloseAfterRecordsOps slowSockets;
  InstallSocketOps(&slowSockets);
  ConnectBoth();
  std::atomic<bool> stop{false};
  std::thread mainThread([&] {
    for (int i = 0; i < 1000000 && !stop; ++i) {
      LogEvent("source connection lost");
      ++slowSockets.requested;
    }
  });
  while (slowSockets.requested < 10) std::this_thread::yield();
  InterruptShutdownSteps(screen);
  stop = true;
  mainThread.join();
  InstallSocketOps(&sockets);
  EXPECT_FALSE(slowSockets.timedOut);

  std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("program terminated by user", events.back());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ("source connection lost", events[i]) << i;
  }
}

TEST_F(ShutdownTest, TheOtherEndsCloseTheCasterThenTheSourceAndTheFile) {
  ConnectBoth();
  UseTerminal();
  std::string casterClose = "close " + std::to_string(*sockets.openFds.rbegin());
  std::string sourceClose = "close " + std::to_string(*sockets.openFds.begin());
  sockets.log.clear();

  ExitShutdownSteps(screen);

  EXPECT_EQ((std::vector<std::string>{casterClose, sourceClose}), sockets.log);
  EXPECT_FALSE(sourceSocket.connected);
  EXPECT_FALSE(casterSocket.connected);
  EXPECT_FALSE(sourceLink.load()->IsOpen());
  LogEvent("source connection lost");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(kLastOutput, console.text);
}

// The interrupt closes the links while the main thread goes on: a read or send
// that then fails is the interrupt's doing and must not reach the console.
TEST_F(ShutdownTest, OnceTheInterruptBeganTheMainThreadShowsNothingMore) {
  StderrSink stderrConsole;
  EXPECT_EXIT(
      {
        screen.Use(stderrConsole);
        interruptUnderWay = true;
        EndRelayPhase(screen, RelayEnd::kCasterLost);
        WriteToStderr("went on", 7);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(
      {
        screen.Use(stderrConsole);
        interruptUnderWay = true;
        WaitForFirstPacket(screen);  // nothing pending: a poll with its indicator step
        WriteToStderr("went on", 7);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(std::vector<std::string>{}, Events());
}

}  // namespace
