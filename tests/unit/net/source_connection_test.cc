#include "net/source_connection.h"

#include <cerrno>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "net/connect_attempts.h"
#include "output/console.h"

namespace {

class ConnectSourceTest : public LinkTest {
 protected:
  void FailConnects(int count) {
    for (int i = 0; i < count; ++i) ops.Peer(kSourcePort).connectResults.push_back(false);
  }
  void Run(int attempts, int retryInterval) {
    ConnectSource(console, source, attempts, retryInterval);
  }
};

TEST_F(ConnectSourceTest, SendsOnlyTheInitialStringAndLeavesTheLinkNonBlocking) {
  Run(3, 5);
  const FakePeer& source = ops.Peer(kSourcePort);
  EXPECT_TRUE(LinkTest::source.IsOpen());
  EXPECT_TRUE(sourceLink.connected);
  EXPECT_EQ(std::vector<std::string>{"\r\nB\r\n"}, source.sends);
  EXPECT_EQ(std::string("\x0D\x0A\x42\x0D\x0A"), source.sent);
  EXPECT_TRUE(source.nonBlocking);
  EXPECT_EQ(0, source.receiveCalls);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(std::string(kClearedArea) + "connect to source ...\n" +
                "source connection successful after 1 attempt(s)\n\n",
            sink.text);
  EXPECT_TRUE(HasRecord("source connection successful"));
}

TEST_F(ConnectSourceTest, SuccessLineNamesTheAttemptThatSucceeded) {
  struct {
    int attempts;
    int failures;
  } cases[] = {
      {3, 2},  // the last allowed attempt
      {0, 2},  // no limit
      {10, 4},
  };
  for (const auto& c : cases) {
    sourceLink.Close();
    sink.text.clear();
    clock.sleeps.clear();
    ops.Peer(kSourcePort).sends.clear();
    FailConnects(c.failures);
    Run(c.attempts, 5);
    int succeeded = c.failures + 1;
    EXPECT_TRUE(source.IsOpen()) << succeeded;
    EXPECT_EQ(static_cast<std::size_t>(c.failures), clock.sleeps.size()) << succeeded;
    EXPECT_EQ(std::string(kClearedArea) + "connect to source ...\n" + std::string(c.failures, '*') +
                  "source connection successful after " + std::to_string(succeeded) +
                  " attempt(s)\n\n",
              MarkGlyphs(sink.text));
    EXPECT_EQ(std::vector<std::string>{"\r\nB\r\n"}, ops.Peer(kSourcePort).sends);
    // Every failed attempt closed its socket.
    EXPECT_EQ(1u, ops.openFds.size()) << succeeded;
  }
}

// A link that takes no initial string, or stays blocking (where the relay's
// reads would wait without a bound), fails its attempt as a refused connect
// does: closed, one indicator step, the pause; the next attempt starts anew.
TEST_F(ConnectSourceTest, AnAttemptWhoseLinkCannotBeSettledFails) {
  struct {
    const char* name;
    std::deque<FakeSendResult> sendResults;
    int nonBlockingFailures;
    std::vector<std::string> sends;  // what the source got, send by send
  } cases[] = {
      {"initial string not taken", {{-1}}, 0, {"\r\nB\r\n"}},
      {"initial string cut short", {{2}, {-1}}, 0, {"\r\n", "\r\nB\r\n"}},
      {"link left blocking", {}, 1, {"\r\nB\r\n", "\r\nB\r\n"}},
  };
  for (const auto& c : cases) {
    sourceLink.Close();
    sink.text.clear();
    clock.sleeps.clear();
    FakePeer& source = ops.Peer(kSourcePort);
    source.connects = 0;
    source.sends.clear();
    source.sendResults = c.sendResults;
    source.nonBlockingFailures = c.nonBlockingFailures;
    ops.log.clear();
    Run(2, 5);
    EXPECT_TRUE(LinkTest::source.IsOpen()) << c.name;
    EXPECT_EQ(2, source.connects) << c.name;
    EXPECT_EQ(std::vector<int>{5000}, clock.sleeps) << c.name;
    EXPECT_EQ(std::string(kClearedArea) + "connect to source ...\n*" +
                  "source connection successful after 2 attempt(s)\n\n",
              MarkGlyphs(sink.text))
        << c.name;
    EXPECT_EQ(c.sends, source.sends) << c.name;
    EXPECT_TRUE(source.nonBlocking) << c.name;
    // The failed attempt's socket was closed before its pause, not left to
    // the next attempt.
    ASSERT_LE(3u, ops.log.size()) << c.name;
    const std::string fd = ops.log[0].substr(ops.log[0].find(' ') + 1);
    EXPECT_EQ((std::vector<std::string>{"open " + fd, "connect " + fd + " 2101 ok", "close " + fd}),
              std::vector<std::string>(ops.log.begin(), ops.log.begin() + 3))
        << c.name;
    EXPECT_EQ(1u, ops.openFds.size()) << c.name;
  }
}

// The pauses between failed attempts, to the millisecond: 3 % more each time,
// the fraction dropped, until the first pause from 1,200,000 ms on, which
// stays.
TEST_F(ConnectSourceTest, PauseGrowsByThreePercentUntilTheLimit) {
  struct {
    int retryInterval;
    std::vector<int> sleeps;
  } cases[] = {
      {5, {5000, 5150, 5304, 5463, 5627, 5796}},
      {1, {1000, 1030, 1060, 1092, 1125}},
      {1100, {1100000, 1133000, 1166990, 1201999, 1201999, 1201999}},
      {1199, {1199000, 1234970, 1234970, 1234970}},  // the last step, to just under 1,236,000
  };
  for (const auto& c : cases) {
    clock.sleeps.clear();
    sourceLink.Close();
    FailConnects(static_cast<int>(c.sleeps.size()));
    Run(0, c.retryInterval);
    EXPECT_EQ(c.sleeps, clock.sleeps) << c.retryInterval;
    EXPECT_TRUE(source.IsOpen()) << c.retryInterval;
  }
}

TEST(NextPauseTest, GrowsOnlyBelowTheLimit) {
  struct {
    double pause;
    double next;
  } cases[] = {
      {5000, 5150},
      {1199999, 1235998.97},
      {1200000, 1200000},
      {1235000, 1235000},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.next, NextPause(c.pause)) << c.pause;
}

TEST_F(ConnectSourceTest, PauseBeyondOneSleepIsSleptInPieces) {
  FailConnects(1);
  Run(0, 3000000);
  EXPECT_EQ((std::vector<int>{2147483647, 852516353}), clock.sleeps);
}

TEST_F(ConnectSourceTest, FailedSocketCreationCostsOneIndicatorStepAndOnePause) {
  ops.failOpen = true;
  UseProbeConsole();
  Run(1, 5);
  EXPECT_FALSE(source.IsOpen());
  EXPECT_TRUE(MatchesPattern(ProbeTextAndSleeps(),
                             "connect to source \\.\\.\\.\n"
                             "<stderr:ERROR: CreateSocket TCPSocket\\.>" GLYPH_RE
                             "ERROR :\tconnection to source failed after 1 attempt\\(s\\) in 5 s "
                             "intervals\n\npress enter\nsleeps: 5000\n$"))
      << ProbeTextAndSleeps();
}

// The note of an attempt that made no socket gives the system's reason, not
// what showing the message left in errno.
TEST_F(ConnectSourceTest, AnAttemptWithoutASocketIsNotedWithWhySocketFailed) {
  ops.failOpen = true;
  UseProbeConsole();
  probeSink.journal = true;
  probeSink.errorErrno = EAGAIN;
  console.Use(probeSink);
  Run(1, 5);
  EXPECT_NE(std::string::npos, probeSink.text.find("<stderr:ERROR: CreateSocket TCPSocket.>"))
      << probeSink.text;
  EXPECT_NE(std::string::npos, probeSink.text.find("failed: too many open files (attempt 1)"))
      << probeSink.text;
  probeSink.Reset();
  console.Use(sink);
}

// The reason of a failed attempt goes to the journal: the first of a series,
// every change of reason, and the same reason again once ten minutes have
// passed since its last line; a pipe gets none of it.
TEST_F(ConnectSourceTest, FailedAttemptsLeaveTheirReasonInTheJournalOnly) {
  // 100 s pauses: the sixth repeat of a reason comes 600 s after its first.
  const std::deque<int> errors = {ECONNREFUSED, ECONNREFUSED, ETIMEDOUT, ETIMEDOUT, ETIMEDOUT,
                                  ETIMEDOUT,    ETIMEDOUT,    ETIMEDOUT, ETIMEDOUT, ECONNREFUSED};
  const std::string refused = "connect to source 127.0.0.1:2101 failed: connection refused";
  const std::string timedOut = "connect to source 127.0.0.1:2101 failed: connection timed out";
  for (bool journal : {true, false}) {
    sink.text.clear();
    sink.journal = journal;
    console.Use(sink);
    FailConnects(static_cast<int>(errors.size()));
    ops.Peer(kSourcePort).connectErrors = errors;
    Run(0, 100);
    EXPECT_TRUE(LinkTest::source.IsOpen());
    std::vector<std::string> notes;
    for (std::size_t at = sink.text.find("connect to source 127"); at != std::string::npos;
         at = sink.text.find("connect to source 127", at + 1)) {
      notes.push_back(sink.text.substr(at, sink.text.find('\n', at) - at));
    }
    if (!journal) {
      EXPECT_TRUE(notes.empty()) << sink.text;
      continue;
    }
    EXPECT_EQ((std::vector<std::string>{refused + " (attempt 1)", timedOut + " (attempt 3)",
                                        timedOut + " (attempt 9)", refused + " (attempt 10)"}),
              notes);
    EXPECT_NE(std::string::npos, sink.text.find("<4>" + refused + " (attempt 1)\n"));
    sourceLink.Close();
  }
  sink.journal = false;
  console.Use(sink);
}

}  // namespace
