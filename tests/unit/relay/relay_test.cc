#include "relay/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_service_notifier.h"
#include "net/caster_connection.h"
#include "net/tcp_socket.h"
#include "os/socket_ops.h"
#include "relay/process_state.h"
#include "relay/statistics.h"
#include "relay_fixture.h"

namespace {

using Messages = std::vector<std::string>;

// What the source connection records before every first-packet wait.
const char kSourceUp[] = "source connection successful";
const char kFirst[] = "first packet recieved from source";
const char kCasterUp[] = "caster connection successful";

// The login of the sample configuration, as the caster gets it.
const std::string kLoginRequest =
    "SOURCE secret /MOUNT\r\nSource-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n";

std::string Bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

TEST_F(RelayTest, DropsTheFirstBlockAndWhatWaitedAtTheLoginAndForwardsTheRestInOrder) {
  SourceStartsCycle();
  // Blocks that come back to back after the login go out back to back.
  const std::vector<std::string> blocks = {"A", std::string("\0\r\n\xff\x1b", 5), Bytes(777, 1),
                                           "tail"};
  for (const std::string& block : blocks) SourceSends(block);
  SourceCloses();

  EXPECT_EQ(0, RunCycle(screen, config, kStartPauseMs));

  std::string expected;
  for (const std::string& block : blocks) expected += block;
  EXPECT_EQ(expected, Forwarded());
  // The start pause, the one sleep after the first read, then none until the
  // source closed: packets already waiting go out without a poll.
  std::vector<int> sleeps;
  for (const NotedSleep& sleep : clock.noted) sleeps.push_back(sleep.ms);
  EXPECT_EQ((std::vector<int>{kStartPauseMs, kPollMs, kSourceExitPauseMs}), sleeps);
  EXPECT_EQ(1, Caster().connects);
  EXPECT_EQ(blocks.size() + 1, Caster().sends.size());
  // Settled for relaying once logged in.
  const std::map<SocketOps::Option, int> relayOptions = {
      {SocketOps::Option::kNoDelay, 1},
      {SocketOps::Option::kSendBufferBytes, TCPSocket::SendBufferBytes},
      {SocketOps::Option::kUnacknowledgedMs, TCPSocket::UnacknowledgedLimitMs},
  };
  EXPECT_EQ(relayOptions, Caster().options);
}

// What waited in the source link when the login was accepted is old: it is
// dropped, however much of it there is, up to the first read that finds
// nothing; what comes after that is forwarded from its first byte on.
TEST_F(RelayTest, AfterTheLoginEverythingThatWaitedIsDroppedAndTheNextByteIsForwardedFirst) {
  struct {
    const char* name;
    std::vector<std::string> waiting;  // in the link at the login
    bool closesThen;                   // the source closes right behind them
  } cases[] = {
      {"nothing waited", {}, false},
      {"one block", {"old"}, false},
      {"more than one read holds", {Bytes(10000, 3), Bytes(10000, 4), Bytes(4321, 5)}, false},
      {"the source closed behind them", {Bytes(700, 6)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source().receives.clear();
    Caster().sends.clear();
    SourceSends("first block");
    for (const std::string& block : c.waiting) SourceSends(block);
    if (c.closesThen) {
      Source().whenEmpty = FakeAnswer::Closed();  // as a real link, closed for good
    } else {
      SourceQuiet(1);
      SourceSends("fresh");
      SourceSends(Bytes(10, 8));
      SourceCloses();
    }
    RunCycle(screen, config, kStartPauseMs);
    Source().whenEmpty = FakeAnswer::WouldBlock();
    EXPECT_EQ(c.closesThen ? std::string() : "fresh" + Bytes(10, 8), Forwarded());
    EXPECT_EQ("source connection lost", Events()[Events().size() - 2]);
  }
  EXPECT_EQ(4, Caster().connects);
}

TEST_F(RelayTest, ADropAfterTheLoginEndsAtItsLimitWithASourceThatNeverLetsUp) {
  SourceSends("first block");
  Source().whenEmpty = FakeAnswer::Data(Bytes(10000, 9));
  // The login, then the first relayed block fails: the caster exit.
  Caster().sendResults = {FakeSendResult(static_cast<long>(kLoginRequest.size())),
                          FakeSendResult(-1)};
  RunCycle(screen, config, kStartPauseMs);
  // The first block, the reads of the drop up to 16 MiB, the one relayed.
  const long dropReads = (kLoginDropLimitBytes + 9999) / 10000;
  EXPECT_EQ(1 + dropReads + 1, Source().receiveCalls);
  EXPECT_EQ(kLoginRequest, Caster().sent);  // only the login was taken
  EXPECT_EQ("caster connection lost", Events()[Events().size() - 2]);
}

// The service status of a cycle, phase by phase, and a watchdog of 3 s fed
// within a second all through its pauses and polls: the start pause, the
// first-packet wait, 20 s of a silent source, the 10 s pause after it.
TEST_F(RelayTest, ACycleShowsEachPhaseInTheServiceStatusAndFeedsTheWatchdog) {
  FakeServiceNotifier notifier;
  notifier.watchdogSeconds = 3.0;
  InstallServiceNotifier(&notifier);
  SourceStartsCycle();
  SourceSends("x");
  double start = clock.now;

  RunCycle(screen, config, kStartPauseMs);
  InstallServiceNotifier(nullptr);

  EXPECT_EQ((std::vector<std::string>{
                "pausing before the next connection",
                "connecting to source, attempt 1",
                "wait on first packet from source",
                "connecting to caster, attempt 1",
                "logging in to caster",
                "relaying",
                "ERROR : no data recieved for 20 seconds, try to reconnect",
            }),
            notifier.Statuses());
  EXPECT_EQ("x", Forwarded());
  std::vector<double> pings = notifier.Pings();
  ASSERT_FALSE(pings.empty());
  double last = start;
  for (double at : pings) {
    EXPECT_LT(at - last, 1.0) << "a ping at " << at - start << " s";
    last = at;
  }
  EXPECT_GE(clock.now - start, 30.0);
  EXPECT_LT(clock.now - last, 1.0);
}

// A connection procedure that gives up ends the cycle and the relay, which
// return how the program ends; they never end the process themselves.
TEST_F(RelayTest, AGiveUpEndsTheRelayWithAnErrorThatALaterRunMayMend) {
  const struct {
    const char* name;
    int sourceFailures;
    bool casterRefuses;
    const char* text;
  } cases[] = {
      {"source", 2, false, "connection to source failed after 2 attempt(s) in 1 s intervals"},
      {"caster", 0, true, "caster refused the login (20 of 20)"},
  };
  for (const auto& c : cases) {
    config.attempts = 2;
    Source().connectResults.assign(static_cast<std::size_t>(c.sourceFailures), false);
    SourceStartsCycle();
    if (c.casterRefuses) Caster().whenEmpty = FakeAnswer::Data("ERROR - Bad Password\r\n");
    ProgramEnd end;
    EXPECT_EQ(kRunEnded, RunCycle(screen, config, kStartPauseMs, &end)) << c.name;
    EXPECT_EQ(kExitMayRecover, end.status) << c.name;
    EXPECT_EQ(c.text, end.text) << c.name;
    // The same through the whole relay, which ends where the cycle did.
    Source().connectResults.assign(static_cast<std::size_t>(c.sourceFailures), false);
    Source().receives.clear();
    SourceStartsCycle();
    casterSocket.Close();
    sourceSocket.Close();
    ProgramEnd relayEnd = RunRelay(screen, config);
    EXPECT_EQ(kExitMayRecover, relayEnd.status) << c.name;
    EXPECT_EQ(c.text, relayEnd.text) << c.name;
    Source().connectResults.clear();
    Source().receives.clear();
  }
}

TEST(RunPauseTest, DoublesFromThirtySecondsUpToTwentyMinutes) {
  const struct {
    int failedRuns;
    int pauseMs;
  } cases[] = {{0, 0},      {1, 30000},   {2, 60000},   {3, 120000},       {5, 480000},
               {6, 960000}, {7, 1200000}, {8, 1200000}, {1000000, 1200000}};
  for (const auto& c : cases) EXPECT_EQ(c.pauseMs, RunPauseMs(c.failedRuns)) << c.failedRuns;
}

TEST(RelayingStatusTest, TheRateInWholeBytesPerSecond) {
  EXPECT_EQ("relaying, 1234 bytes/s over the last 50 s", RelayingStatus(1233.6));
  EXPECT_EQ("relaying", RelayingStatus(1.0 / 0.0));
}

TEST_F(RelayTest, ABlockOfTenThousandBytesGoesOutWholeInOneSend) {
  SourceStartsCycle();
  const std::string burst = Bytes(15000, 7);
  SourceSends(burst);  // one read takes at most 10000 bytes
  SourceCloses();

  RunCycle(screen, config, kStartPauseMs);

  ASSERT_EQ(3u, Caster().sends.size());
  EXPECT_EQ(burst.substr(0, 10000), Caster().sends[1]);
  EXPECT_EQ(burst.substr(10000), Caster().sends[2]);
}

// Full blocks may be held back by the system for fuller segments; the block
// after them, or the read that finds nothing, lets everything go at once.
TEST_F(RelayTest, FullBlocksGoWithMoreFollowingUntilTheSourceLetsUp) {
  SourceStartsCycle();
  SourceSends(Bytes(25000, 3));  // 10000, 10000, 5000
  SourceSends(Bytes(20000, 4));  // 10000, 10000, then nothing
  SourceQuiet(1);
  SourceCloses();

  RunCycle(screen, config, kStartPauseMs);

  const std::vector<bool> more = {false, true, true, false, true, true};
  EXPECT_EQ(more, Caster().sendsMore);
  // Once with the relay options, once for the read that found nothing (the
  // close finds nothing held back).
  EXPECT_EQ(2, Caster().noDelaySets);
}

// The two exits of the first-packet wait: only the source link was up, the
// caster is never tried, and the next cycle pauses 10 s before the source.
struct FirstPacketExitCase {
  const char* name;
  bool sourceCloses;  // else nothing ever arrives
  const char* status;
  const char* event;
};

const FirstPacketExitCase kFirstPacketExitCases[] = {
    {"SourceClosed", true, "source connection lost, try to reconnect", "source connection lost"},
    {"Silence", false, "no data recieved for 20 seconds, try to reconnect",
     "no data recieved for 20 seconds"},
};

void PrintTo(const FirstPacketExitCase& c, std::ostream* os) {
  *os << c.name;
}

class FirstPacketExitTest : public RelayTest,
                            public ::testing::WithParamInterface<FirstPacketExitCase> {};

TEST_P(FirstPacketExitTest, ClosesOnlyTheSourceAndPausesTenSeconds) {
  const FirstPacketExitCase& c = GetParam();
  if (c.sourceCloses) SourceCloses();

  EXPECT_EQ(kFirstPacketExitPauseMs, RunCycle(screen, config, kStartPauseMs));

  if (!c.sourceCloses) {
    // The wait began right after the start pause; it ends at the first check
    // of a poll that came 20 s or more after that (polls are 200 ms apart).
    double waitStart = clock.noted[0].at + kStartPauseMs / 1000.0;
    double elapsed = clock.now - waitStart;
    EXPECT_GE(elapsed, 20.0);
    EXPECT_LT(elapsed - 0.2, 20.0);
  }
  EXPECT_EQ(0, Caster().connectAttempts);
  EXPECT_FALSE(sourceLink.load()->IsOpen());
  EXPECT_TRUE(sockets.openFds.empty());
  EXPECT_NE(std::string::npos, console.text.find(std::string(c.status) + "\n"));
  EXPECT_EQ(std::string::npos, console.text.find("ERROR"));
  EXPECT_EQ((Messages{kSourceUp, c.event}), Events());

  std::size_t sleepsBefore = clock.noted.size();
  SourceStartsCycle();
  SourceCloses();
  RunCycle(screen, config, kFirstPacketExitPauseMs);
  ASSERT_LT(sleepsBefore, clock.noted.size());
  EXPECT_EQ(kFirstPacketExitPauseMs, clock.noted[sleepsBefore].ms);
  EXPECT_EQ(2, Source().connects);
  EXPECT_EQ(1, Caster().connects);
}

INSTANTIATE_TEST_SUITE_P(Exits, FirstPacketExitTest, ::testing::ValuesIn(kFirstPacketExitCases),
                         [](const ::testing::TestParamInfo<FirstPacketExitCase>& info) {
                           return std::string(info.param.name);
                         });

// The exits of a relay phase after a lost link: the status message, the
// event, the pause with both links still open, then both closed and the
// termination recorded; the next cycle starts with the source at once.
struct LostLinkCase {
  const char* name;
  bool sourceCloses;  // after the first forwarded block; else it falls silent
  long casterTakes;   // bytes the caster takes of that block; -2: all of them
  int sendMs;         // how long that send takes
  const char* status;
  const char* event;
  int pauseMs;
};

const LostLinkCase kLostLinkCases[] = {
    {"SourceClosed", true, -2, 0, "ERROR : source connection lost, try to reconnect",
     "source connection lost", kSourceExitPauseMs},
    {"SourceSilent", false, -2, 0, "ERROR : no data recieved for 20 seconds, try to reconnect",
     "no data recieved for 20 seconds", kSourceExitPauseMs},
    {"SendFailed", false, -1, 0, "ERROR : caster connection lost, try to reconnect",
     "caster connection lost", kCasterExitPauseMs},
    // A short send is continued, but not beyond the block's 20 s.
    {"ShortSendPastTheBound", false, 3, 20000, "ERROR : caster connection lost, try to reconnect",
     "caster connection lost", kCasterExitPauseMs},
};

void PrintTo(const LostLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class LostLinkTest : public RelayTest, public ::testing::WithParamInterface<LostLinkCase> {};

TEST_P(LostLinkTest, PausesWithBothLinksOpenThenClosesBothAndStartsAgainAtOnce) {
  const LostLinkCase& c = GetParam();
  SourceStartsCycle();
  SourceSends("data");
  if (c.sourceCloses) SourceCloses();
  if (c.casterTakes != -2) {
    Caster().sendResults = {static_cast<long>(kLoginRequest.size()), {c.casterTakes, c.sendMs}};
  }

  EXPECT_EQ(0, RunCycle(screen, config, kStartPauseMs));
  ASSERT_FALSE(Caster().sends.empty());
  EXPECT_EQ(kLoginRequest, Caster().sends[0]);

  std::vector<NotedSleep> pauses = SleepsOf(c.pauseMs);
  ASSERT_EQ(1u, pauses.size());
  EXPECT_TRUE(pauses[0].sourceUp);
  EXPECT_TRUE(pauses[0].casterUp);
  EXPECT_EQ(c.pauseMs, clock.noted.back().ms);  // nothing slept after it
  EXPECT_TRUE(sockets.openFds.empty());
  EXPECT_FALSE(sourceLink.load()->IsOpen());
  EXPECT_FALSE(casterSocket.connected);
  EXPECT_NE(std::string::npos, console.text.find(std::string(c.status) + "\n"));
  EXPECT_EQ(
      (Messages{kSourceUp, kFirst, kCasterUp, c.event, "source/caster connection terminated"}),
      Events());
  if (c.casterTakes == 3) {
    EXPECT_EQ("dat", Forwarded());  // the rest is not sent again
  }

  std::size_t sleepsBefore = clock.noted.size();
  SourceCloses();
  RunCycle(screen, config, 0);
  EXPECT_EQ(2, Source().connects);
  ASSERT_LT(sleepsBefore, clock.noted.size());
  EXPECT_EQ(kPollMs, clock.noted[sleepsBefore].ms);  // the first-packet wait's
}

INSTANTIATE_TEST_SUITE_P(Exits, LostLinkTest, ::testing::ValuesIn(kLostLinkCases),
                         [](const ::testing::TestParamInfo<LostLinkCase>& info) {
                           return std::string(info.param.name);
                         });

// For the journal, each exit's status message is one line of its kind: the
// lost links are errors, the disconnect is a plain message.
TEST_F(RelayTest, EachRelayExitIsOneJournalLineOfItsKind) {
  const struct {
    RelayEnd end;
    const char* line;
  } cases[] = {
      {RelayEnd::kDisconnect, "<6>disconnect time elapsed - will reconnect\n"},
      {RelayEnd::kSourceClosed, "<3>ERROR : source connection lost, try to reconnect\n"},
      {RelayEnd::kSourceSilent, "<3>ERROR : no data recieved for 20 seconds, try to reconnect\n"},
      {RelayEnd::kCasterLost, "<3>ERROR : caster connection lost, try to reconnect\n"},
  };
  console.journal = true;
  screen.Use(console);
  for (const auto& c : cases) {
    console.text.clear();
    EndRelayPhase(screen, c.end);
    EXPECT_EQ(c.line, console.text);
  }
}

TEST_F(RelayTest, SilenceDuringRelayingCountsFromTheStartOfThePass) {
  SourceStartsCycle();
  SourceSends("x");  // sent at once; the next pass then waits in vain

  RunCycle(screen, config, kStartPauseMs);

  // The noted sleeps: start pause, first-packet sleep, the polls of the silent
  // pass, the 10 s pause. The pass began at its first poll (its first read
  // comes without a sleep).
  ASSERT_GE(clock.noted.size(), 4u);
  double passStart = clock.noted[2].at;
  double exitAt = clock.noted.back().at;
  EXPECT_EQ(kSourceExitPauseMs, clock.noted.back().ms);
  EXPECT_GE(exitAt - passStart, 20.0);
  EXPECT_LT(exitAt - passStart - 0.1, 20.0);
  EXPECT_EQ("x", Forwarded());
}

// Blocks every 7 s (70 reads that find nothing, then data): passes begin at
// 0, 7, ..., 595 and 602 s of the relay phase.
struct DisconnectCase {
  int minutes;
  std::size_t forwarded;
  int nextPauseMs;
};

void PrintTo(const DisconnectCase& c, std::ostream* os) {
  *os << c.minutes << " minutes";
}

class DisconnectTest : public RelayTest, public ::testing::WithParamInterface<DisconnectCase> {
 protected:
  void ScriptPhase() {
    SourceStartsCycle();
    for (int block = 0; block < 100; ++block) {
      SourceQuiet(70);
      SourceSends(BlockText(block));
    }
    SourceCloses();
  }
  static std::string BlockText(std::size_t block) { return "block " + std::to_string(block) + ";"; }
};

TEST_P(DisconnectTest, EndsThePhaseAtTheFirstPassFromTheEndOfThePeriod) {
  const DisconnectCase& c = GetParam();
  config.disconnectMinutes = c.minutes;
  ScriptPhase();

  int pause = RunCycle(screen, config, kStartPauseMs);

  EXPECT_EQ(c.nextPauseMs, pause);
  std::string expected;
  for (std::size_t block = 0; block < c.forwarded; ++block) expected += BlockText(block);
  EXPECT_EQ(expected, Forwarded());
  if (c.minutes == 0) return;

  // The wait under way at 600 s was not cut short; then both links closed.
  EXPECT_TRUE(sockets.openFds.empty());
  EXPECT_FALSE(sourceLink.load()->IsOpen());
  EXPECT_FALSE(casterSocket.connected);
  EXPECT_NE(std::string::npos, console.text.find("disconnect time elapsed - will reconnect\n"));
  EXPECT_EQ((Messages{kSourceUp, kFirst, kCasterUp, "disconnect time elapsed"}), Events());

  // After 5 s both links are built anew; the new phase counts its own 600 s.
  Source().receives.clear();
  std::size_t sleepsBefore = clock.noted.size();
  std::size_t forwardedBefore = Forwarded().size();
  ScriptPhase();
  EXPECT_EQ(kDisconnectPauseMs, RunCycle(screen, config, pause));
  EXPECT_EQ(kDisconnectPauseMs, clock.noted[sleepsBefore].ms);
  EXPECT_EQ(2, Source().connects);
  EXPECT_EQ(2, Caster().connects);
  EXPECT_EQ(expected, Forwarded().substr(forwardedBefore));
}

INSTANTIATE_TEST_SUITE_P(Periods, DisconnectTest,
                         ::testing::Values(DisconnectCase{0, 100, 0},  // never on time
                                           DisconnectCase{10, 86, kDisconnectPauseMs}),
                         [](const ::testing::TestParamInfo<DisconnectCase>& info) {
                           return "Minutes" + std::to_string(info.param.minutes);
                         });

TEST_F(RelayTest, TheSumsCarryOverAReconnectionAndTheReportCountsFromTheLatestPhase) {
  // Phase 1: two blocks of 100 bytes, already waiting; then the source closes.
  SourceStartsCycle();
  SourceSends(std::string(100, 'a'));
  SourceSends(std::string(100, 'b'));
  SourceCloses();
  RunCycle(screen, config, kStartPauseMs);
  EXPECT_EQ(2.0, CurrentSums().packetCount);

  // Phase 2: blocks of 400 bytes every 11 s. Counted from phase 1, which began
  // 10.1 s earlier, 50 s would have passed at the 4th; counted from phase 2
  // the 5th brings the report.
  SourceStartsCycle();
  for (int block = 0; block < 5; ++block) {
    SourceQuiet(110);
    SourceSends(std::string(400, 'c'));
  }
  SourceCloses();
  console.text.clear();
  RunCycle(screen, config, 0);

  std::size_t report = console.text.find("\taverage data rate :  ");
  ASSERT_NE(std::string::npos, report);
  std::string beforeReport = console.text.substr(0, report);
  std::size_t packetLines = 0;
  for (std::size_t at = beforeReport.find("packet size :  400"); at != std::string::npos;
       at = beforeReport.find("packet size :  400", at + 1)) {
    ++packetLines;
  }
  EXPECT_EQ(5u, packetLines);
  // 2200 bytes in 7 packets over 55 s of waiting.
  EXPECT_NE(std::string::npos,
            console.text.find("\taverage data rate :  40 bytes/s        "
                              "\t\t\t\t\taverage packet size :  314.286 bytes       "
                              "\t\t\t\t\taverage transmission interval :  7.85714 s      \n"));
  EXPECT_EQ(0.0, CurrentSums().packetCount);
}

}  // namespace
