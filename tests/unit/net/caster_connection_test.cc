#include "net/caster_connection.h"

#include <string>
#include <vector>

#include "fake_service_notifier.h"
#include "link_fixture.h"
#include "output/console.h"

namespace {

const std::string kAgentLines = "Source-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n";
const std::string kTryHead = std::string(kClearedArea) + "connect to caster ...\n";
const std::string kConnectedLine = "caster connection successful after 1 attempt(s)\n\n";

class ConnectCasterTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // The source link is up, as the relay leaves it before the login.
    ASSERT_TRUE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
    ASSERT_TRUE(sourceLink.SetNonBlocking());
  }
  FakePeer& Caster() { return ops.Peer(kCasterPort); }
  void Replies(std::deque<FakeAnswer> answers) { Caster().receives = std::move(answers); }
  void FailConnects(int count) {
    for (int i = 0; i < count; ++i) Caster().connectResults.push_back(false);
  }
  // Back to a caster link that is down, with nothing shown, slept or recorded,
  // for the next case of a table.
  void StartCase() {
    ForgetRecords();
    casterLink.Close();
    sink.text.clear();
    clock.sleeps.clear();
  }
  CasterLogin Run(int attempts = 3, const std::string& mountpoint = "MOUNT",
                  const std::string& password = "secret") {
    return ConnectCaster(console, casterLink, "127.0.0.1", kLoopbackAddress, kCasterPort,
                         mountpoint, password, attempts, 5, source);
  }
};

TEST_F(ConnectCasterTest, RequestHoldsExactlyTheLoginBytesInOneSend) {
  std::string longPassword(99, 'p');
  std::string longMount(99, 'm');
  struct {
    std::string password;
    std::string mountpoint;
    std::string firstLine;
  } cases[] = {
      {"secret", "MOUNT", "SOURCE secret /MOUNT\r\n"},
      {"", "MOUNT", "SOURCE  /MOUNT\r\n"},
      {"secret", "", "SOURCE secret /\r\n"},
      {"a:b %s", "M", "SOURCE a:b %s /M\r\n"},
      {longPassword, longMount, "SOURCE " + longPassword + " /" + longMount + "\r\n"},
  };
  for (const auto& c : cases) {
    casterLink.Close();
    Caster().sends.clear();
    Replies({FakeAnswer::Data("ICY 200 OK\r\n")});
    Run(3, c.mountpoint, c.password);
    ASSERT_EQ(1u, Caster().sends.size()) << c.firstLine;
    EXPECT_EQ(c.firstLine + kAgentLines, Caster().sends[0]);
  }
}

TEST_F(ConnectCasterTest, AcceptedLoginReturnsAfterOneTryWithTheLinkBlockingAndBounded) {
  const char* replies[] = {"ICY 200 OK\r\n", "OK\r\n", "HTTP/1.0 200 OK\r\nServer: x\r\n"};
  for (const char* reply : replies) {
    casterLink.Close();
    sink.text.clear();
    Replies({FakeAnswer::Data(reply)});
    Run();
    EXPECT_TRUE(casterLink.connected) << reply;
    EXPECT_FALSE(Caster().nonBlocking) << reply;
    EXPECT_EQ(kCasterTimeoutMs, Caster().timeoutMs) << reply;
    EXPECT_EQ(TCPSocket::UnacknowledgedLimitMs,
              Caster().options[SocketOps::Option::kUnacknowledgedMs])
        << reply;
    EXPECT_TRUE(clock.sleeps.empty()) << reply;
    // No reply text on the console.
    EXPECT_EQ(kTryHead + kConnectedLine, sink.text) << reply;
  }
  EXPECT_TRUE(HasRecord("caster connection successful"));
  EXPECT_EQ(0, ops.Peer(kSourcePort).receiveCalls);
  EXPECT_TRUE(ops.Peer(kSourcePort).sent.empty());
}

// A link whose send and receive bounds, or whose settings for relaying,
// cannot be set fails its attempt as a refused connect does: closed, one
// indicator step, the pause, one read of the source; only the next link gets
// the login.
TEST_F(ConnectCasterTest, AnAttemptWhoseLinkCannotBeBoundedFails) {
  struct {
    const char* name;
    int timeoutsFailures;
    int optionFailures;
  } cases[] = {
      {"send and receive bounds", 1, 0},
      {"unacknowledged bound, send buffer or no delay", 0, 1},
  };
  for (const auto& c : cases) {
    StartCase();
    Caster().connects = 0;
    Caster().sends.clear();
    ops.Peer(kSourcePort).receiveCalls = 0;
    Caster().timeoutsFailures = c.timeoutsFailures;
    Caster().optionFailures = c.optionFailures;
    Replies({FakeAnswer::Data("ICY 200 OK\r\n")});
    Run(2);
    EXPECT_TRUE(casterLink.connected) << c.name;
    EXPECT_EQ(2, Caster().connects) << c.name;
    EXPECT_EQ(std::vector<int>{5000}, clock.sleeps) << c.name;
    EXPECT_EQ(1, ops.Peer(kSourcePort).receiveCalls) << c.name;
    EXPECT_EQ(kTryHead + "*caster connection successful after 2 attempt(s)\n\n",
              MarkGlyphs(sink.text))
        << c.name;
    ASSERT_EQ(1u, Caster().sends.size()) << c.name;
    EXPECT_EQ(kCasterTimeoutMs, Caster().timeoutMs) << c.name;
    EXPECT_EQ(3u, Caster().options.size()) << c.name;
    // The failed attempt's socket was closed: the source and the new caster link remain.
    EXPECT_EQ(2u, ops.openFds.size()) << c.name;
  }
}

TEST_F(ConnectCasterTest, RefusedLoginIsShownRecordedClosedAndRetriedAfter30Seconds) {
  struct {
    const char* name;
    std::deque<FakeAnswer> answers;  // the first is the refused try's
    std::string reply;
  } cases[] = {
      {"error text", {FakeAnswer::Data("ERROR - Bad Password\r\n")}, "ERROR - Bad Password\r\n"},
      {"OK without CR", {FakeAnswer::Data("ICY 200 OK\n")}, "ICY 200 OK\n"},
      {"OK without line end, then the bound passes",
       {FakeAnswer::Data("ICY 200 OK"), FakeAnswer::Error()},
       "ICY 200 OK"},
      {"close without reply", {FakeAnswer::Closed()}, ""},
      {"timed-out read", {FakeAnswer::Error()}, ""},
      {"a piece without OK, then a close",
       {FakeAnswer::Data("ICY 200 "), FakeAnswer::Closed()},
       "ICY 200 "},
  };
  for (const auto& c : cases) {
    StartCase();
    Caster().connects = 0;
    Caster().receiveCalls = 0;
    Replies(c.answers);
    Caster().receives.push_back(FakeAnswer::Data("ICY 200 OK\r\n"));
    Run();
    EXPECT_TRUE(casterLink.connected) << c.name;
    EXPECT_EQ(2, Caster().connects) << c.name;
    EXPECT_EQ(std::vector<int>{kRefusalPauseMs}, clock.sleeps) << c.name;
    EXPECT_EQ(kTryHead + kConnectedLine + c.reply + "\n" + kTryHead + kConnectedLine, sink.text)
        << c.name;
    EXPECT_TRUE(HasRecord("casters  response :\t" + c.reply)) << c.name;
    // The refused try's socket was closed: the source and the new caster link remain.
    EXPECT_EQ(2u, ops.openFds.size()) << c.name;
  }
  EXPECT_EQ(0, ops.Peer(kSourcePort).receiveCalls);
}

// What `systemctl status` shows while the caster is tried: each attempt, the
// pause before the next one, the login, a refusal with its count.
TEST_F(ConnectCasterTest, TheServiceStatusFollowsAttemptsPausesLoginsAndRefusals) {
  FakeServiceNotifier notifier;
  InstallServiceNotifier(&notifier);
  FailConnects(1);
  Replies({FakeAnswer::Data("ERROR - Bad Password\r\n"), FakeAnswer::Data("ICY 200 OK\r\n")});
  Run();
  InstallServiceNotifier(nullptr);
  EXPECT_EQ((std::vector<std::string>{
                "connecting to caster, attempt 1",
                "pausing before attempt 2 to caster",
                "connecting to caster, attempt 2",
                "logging in to caster",
                "caster refused the login (1 of 20), waiting before the next login",
                "connecting to caster, attempt 1",
                "logging in to caster",
            }),
            notifier.Statuses());
}

TEST_F(ConnectCasterTest, ReplyInPiecesIsReadUntilItHoldsALineFeed) {
  struct {
    const char* name;
    std::vector<std::string> pieces;  // 50 ms apart
    std::string refused;              // the whole reply shown; empty: accepted at once
  } cases[] = {
      {"two pieces", {"ICY 200 O", "K\r\n"}, ""},
      {"the line end apart", {"ICY 200 OK", "\r\n"}, ""},
      {"three pieces", {"ICY ", "200 OK\r", "\n"}, ""},
      {"one byte at a time", {"I", "C", "Y", " ", "2", "0", "0", " ", "O", "K", "\r", "\n"}, ""},
      {"refusal in two pieces", {"ERROR - Bad", " Password\r\n"}, "ERROR - Bad Password\r\n"},
  };
  for (const auto& c : cases) {
    StartCase();
    Caster().connects = 0;
    Caster().receiveCalls = 0;
    Caster().receiveTimeouts.clear();
    std::deque<FakeAnswer> answers;
    for (const std::string& piece : c.pieces) {
      answers.push_back(FakeAnswer::Data(piece).After(answers.empty() ? 0 : 50));
    }
    Replies(answers);
    Caster().receives.push_back(FakeAnswer::Data("ICY 200 OK\r\n"));
    Run();
    EXPECT_TRUE(casterLink.connected) << c.name;
    EXPECT_EQ(static_cast<int>(c.pieces.size()) + !c.refused.empty(), Caster().receiveCalls)
        << c.name;
    if (c.refused.empty()) {
      EXPECT_EQ(1, Caster().connects) << c.name;
      EXPECT_EQ(kTryHead + kConnectedLine, sink.text) << c.name;
      continue;
    }
    EXPECT_EQ(2, Caster().connects) << c.name;
    EXPECT_EQ(kTryHead + kConnectedLine + c.refused + "\n" + kTryHead + kConnectedLine, sink.text)
        << c.name;
    EXPECT_TRUE(HasRecord("casters  response :\t" + c.refused)) << c.name;
  }
  // Each read waits only what is left of the bound.
  StartCase();
  Caster().receiveTimeouts.clear();
  Replies({FakeAnswer::Data("IC").After(300), FakeAnswer::Data("Y 200 OK").After(50),
           FakeAnswer::Data("\r\n").After(50)});
  Run();
  EXPECT_EQ((std::vector<int>{20000, 19700, 19650}), Caster().receiveTimeouts);
}

TEST_F(ConnectCasterTest, BytesAfterTheLineFeedOfAOnePieceReplyAreNotWaitedFor) {
  Replies({FakeAnswer::Data("ICY 200 OK\r\n"), FakeAnswer::Data("more")});
  Run();
  EXPECT_TRUE(casterLink.connected);
  EXPECT_EQ(1, Caster().receiveCalls);
  // A refusal in one piece is one read as well.
  StartCase();
  Caster().receiveCalls = 0;
  Replies({FakeAnswer::Data("ERROR - Bad Password\r\n"), FakeAnswer::Data("ICY 200 OK\r\n")});
  Run();
  EXPECT_EQ(2, Caster().receiveCalls);
  EXPECT_EQ(std::vector<int>{kRefusalPauseMs}, clock.sleeps);
}

TEST_F(ConnectCasterTest, TheWholeReplyHasOneBoundOf20SecondsFromTheLogin) {
  struct {
    const char* name;
    std::deque<FakeAnswer> answers;
    std::string refused;  // the reply shown
    std::vector<int> receiveTimeouts;
  } cases[] = {
      // At 15 s the reply lacks its end; the rest comes at 21 s, after the bound.
      {"pieces beyond the bound",
       {FakeAnswer::Data("ICY").After(5000), FakeAnswer::Data(" 200").After(10000),
        FakeAnswer::Data(" OK\r\n").After(6000)},
       "ICY 200",
       {20000, 15000, 5000}},
      {"first piece after the bound",
       {FakeAnswer::Data("ICY 200 OK\r\n").After(25000)},
       "",
       {20000}},
      // Each stop and continue leaves the wait with what is left of the bound.
      {"stops and continues while nothing comes",
       {FakeAnswer::Interrupted().After(8000), FakeAnswer::Interrupted().After(8000),
        FakeAnswer::Data("ICY 200 OK\r\n").After(9000)},
       "",
       {20000, 12000, 4000}},
  };
  for (const auto& c : cases) {
    StartCase();
    Caster().receiveTimeouts.clear();
    Replies(c.answers);
    const double start = clock.now;
    Run();
    EXPECT_TRUE(casterLink.connected) << c.name;
    EXPECT_EQ(kTryHead + kConnectedLine + c.refused + "\n" + kTryHead + kConnectedLine, sink.text)
        << c.name;
    // The next try read what came late: the refusal's 30 s and the rest of the delay.
    std::vector<int> timeouts = c.receiveTimeouts;
    timeouts.push_back(20000);
    EXPECT_EQ(timeouts, Caster().receiveTimeouts) << c.name;
    EXPECT_EQ(std::vector<int>{kRefusalPauseMs}, clock.sleeps) << c.name;
    EXPECT_DOUBLE_EQ(20.0 + 30.0 + (c.refused.empty() ? 5.0 : 1.0), clock.now - start) << c.name;
  }
}

TEST_F(ConnectCasterTest, LongAndControlRepliesAreShownEscapedAndRecordedWhole) {
  std::string longReply(TCPSocket::BlockCapacity, 'r');
  std::string okAtTheEnd = std::string(TCPSocket::BlockCapacity - 4, 'r') + "OK\r\n";
  struct {
    const char* name;
    std::string sent;
    std::string reply;  // as shown and recorded; empty: accepted
  } cases[] = {
      {"10000 bytes", longReply, longReply},
      {"OK beyond the first 10000 bytes", longReply + "OK\r\n", longReply},
      {"escape sequence", "\x1b[2J\x1b]0;owned\x07 no\tway\r\n",
       "\\x1b[2J\\x1b]0;owned\\x07 no\tway\r\n"},
      {"8-bit controls and a lone CR",
       "\x9d"
       "2;T\x9c\x9b"
       "2J\rOK\xff\xc2\x9b\n",
       "\\x9d2;T\\x9c\\x9b2J\\x0dOK\\xff\\xc2\\x9b\n"},
      // Judged on the text up to the 0 byte, shown and recorded whole.
      {"NUL before OK", std::string("ERR\0OK\r\n", 8), "ERR\\x00OK\r\n"},
      {"NUL first", std::string("\0ICY 200 OK\r\n", 13), "\\x00ICY 200 OK\r\n"},
      {"NUL inside the status", std::string("ICY\0 200 OK\r\n", 13), "ICY\\x00 200 OK\r\n"},
      {"OK in the last 4 of 10000 bytes", okAtTheEnd, ""},
  };
  for (const auto& c : cases) {
    StartCase();
    Replies({FakeAnswer::Data(c.sent)});
    Caster().whenEmpty = FakeAnswer::Data("OK\r\n");
    Run();
    Caster().whenEmpty = FakeAnswer::WouldBlock();
    EXPECT_TRUE(casterLink.connected) << c.name;
    if (c.reply.empty()) {
      EXPECT_TRUE(clock.sleeps.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(kTryHead + kConnectedLine + c.reply + "\n" + kTryHead + kConnectedLine, sink.text)
        << c.name;
    EXPECT_TRUE(HasRecord("casters  response :\t" + c.reply)) << c.name;
  }
}

TEST_F(ConnectCasterTest, FailedSendIsRecordedAndTheReplyStillDecides) {
  struct {
    const char* name;
    long sendResult;
    const char* reply;
    bool refused;
  } cases[] = {
      {"send error, accepted", -1, "ICY 200 OK\r\n", false},
      {"short send past the bound, accepted", 10, "ICY 200 OK\r\n", false},
      {"send error, refused", -1, "", true},
  };
  for (const auto& c : cases) {
    casterLink.Close();
    clock.sleeps.clear();
    Caster().receiveCalls = 0;
    // A short send takes all of the bound.
    Caster().sendResults = {{c.sendResult, kCasterTimeoutMs}};
    Replies({FakeAnswer::Data(c.reply)});
    Caster().receives.push_back(FakeAnswer::Data("OK\r\n"));
    ForgetRecords();
    Run();
    EXPECT_TRUE(HasRecord("da war die NULL im send")) << c.name;
    EXPECT_EQ(c.refused ? 2 : 1, Caster().receiveCalls) << c.name;
    EXPECT_EQ(c.refused, !clock.sleeps.empty()) << c.name;
    EXPECT_TRUE(casterLink.connected) << c.name;
  }
}

TEST_F(ConnectCasterTest, SourceIsReadOnceAfterEachFailedAttemptAndNothingIsSentToIt) {
  FailConnects(3);
  Replies({FakeAnswer::Data("ICY 200 OK\r\n")});
  ops.Peer(kSourcePort).receives = {FakeAnswer::Data("dropped"), FakeAnswer::Closed()};
  Run(0);
  EXPECT_EQ(3, ops.Peer(kSourcePort).receiveCalls);
  EXPECT_TRUE(ops.Peer(kSourcePort).sent.empty());
  EXPECT_EQ((std::vector<int>{5000, 5150, 5304}), clock.sleeps);
  EXPECT_EQ(kTryHead + "***caster connection successful after 4 attempt(s)\n\n",
            MarkGlyphs(sink.text));
  // Nothing read from the source reached the caster.
  ASSERT_EQ(1u, Caster().sends.size());
  EXPECT_EQ(std::string::npos, Caster().sends[0].find("dropped"));
}

TEST_F(ConnectCasterTest, PauseCarriesOverBetweenLoginTries) {
  // Try 1: two failed attempts, then refused; try 2: one failed attempt, then accepted.
  Caster().connectResults = {false, false, true, false, true};
  Replies({FakeAnswer::Data("no\r\n"), FakeAnswer::Data("ICY 200 OK\r\n")});
  Run(0);
  EXPECT_TRUE(casterLink.connected);
  EXPECT_EQ((std::vector<int>{5000, 5150, kRefusalPauseMs, 5304}), clock.sleeps);
  EXPECT_EQ(kTryHead + "**caster connection successful after 3 attempt(s)\n\nno\r\n\n" + kTryHead +
                "*caster connection successful after 2 attempt(s)\n\n",
            MarkGlyphs(sink.text));
}

TEST_F(ConnectCasterTest, AttemptLimitAppliesToEachLoginTry) {
  // Two attempts allowed: try 1 uses both, try 2 both again.
  Caster().connectResults = {false, true, false, true};
  Replies({FakeAnswer::Data("no\r\n"), FakeAnswer::Data("ICY 200 OK\r\n")});
  Run(2);
  EXPECT_TRUE(casterLink.connected);
  EXPECT_EQ(4, Caster().connectAttempts);
}

TEST_F(ConnectCasterTest, TwentiethRefusalEndsWithTheLastReplyEscaped) {
  for (int i = 1; i < kLoginTries; ++i) {
    Caster().receives.push_back(FakeAnswer::Data("refused " + std::to_string(i) + "\r\n"));
  }
  Caster().receives.push_back(FakeAnswer::Data(std::string("last\x1b[2J\0end", 12)));
  std::string sleeps = "sleeps:";
  for (int i = 0; i < kLoginTries; ++i) sleeps += " 30000";
  UseProbeConsole();
  EXPECT_EQ(CasterLogin::kRefused, Run(0));
  EXPECT_TRUE(MatchesPattern(ProbeTextAndSleeps(),
                             "refused 19\r\n\n.*last\\\\x1[bB]\\[2J\\\\x00end\n\nERROR "
                             ":\tlast\\\\x1[bB]\\[2J\\\\x00end\npress "
                             "Return\n" +
                                 sleeps + "\n$"))
      << ProbeTextAndSleeps();
  EXPECT_TRUE(HasRecord("casters  response :\tlast\\x1b[2J\\x00end"));
  EXPECT_TRUE(HasRecord("casters  response :\trefused 1\r\n"));
}

// Standard error gets its message at each attempt that could make no socket,
// before the attempt's indicator step.
TEST_F(ConnectCasterTest, AnAttemptWithoutASocketIsShownOnStandardErrorInItsPlace) {
  ops.failOpen = true;
  UseProbeConsole();
  EXPECT_EQ(CasterLogin::kUnreachable, Run(2));
  EXPECT_FALSE(casterLink.connected);
  EXPECT_EQ(0, Caster().connectAttempts);
  EXPECT_TRUE(MatchesPattern(ProbeTextAndSleeps(),
                             "connect to caster \\.\\.\\.\n"
                             "(<stderr:ERROR: CreateSocket TCPSocket\\.>" GLYPH_RE "){2}"
                             "ERROR :\tconnection to caster failed after 2 attempt\\(s\\) in 5 s "
                             "intervals\n\npress enter\nsleeps: 5000 5150\n$"))
      << ProbeTextAndSleeps();
  ops.failOpen = false;
}

// For the journal, the end after the last refusal is an error, and every line
// of the caster's text in it a warning, whatever it says.
TEST_F(ConnectCasterTest, TheFatalErrorKeepsTheCastersLinesAtTheCastersPriority) {
  for (int i = 1; i < kLoginTries; ++i) Caster().receives.push_back(FakeAnswer::Data("no\r\n"));
  Caster().receives.push_back(
      FakeAnswer::Data("ERROR - Bad\r\nsource connection successful after 1 attempt(s)\r\n"));
  UseProbeConsole();
  probeSink.journal = true;
  console.Use(probeSink);
  EXPECT_EQ(CasterLogin::kRefused, Run(0));
  EXPECT_TRUE(
      MatchesPattern(ProbeTextAndSleeps(),
                     "<4>ERROR - Bad\n<4>source connection successful after 1 attempt\\(s\\)\n"
                     "<3>ERROR : login refused, the caster's reply:\n<4>ERROR - Bad\n"
                     "<4>source connection successful after 1 attempt\\(s\\)\nsleeps:( 30000)+\n$"))
      << ProbeTextAndSleeps();
}

}  // namespace
