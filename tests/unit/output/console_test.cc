#include "output/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numeric>
#include <vector>

#include "fake_clock.h"
#include "fake_service_notifier.h"
#include "sample_config.h"
#include "string_sink.h"
#include "test_console.h"

#define CUP(row, col) "\x1b[" #row ";" #col "H"
#define HIDE_CURSOR "\x1b[?25l"
#define SHOW_CURSOR "\x1b[?25h"

namespace {

// Installs a string sink and a fake clock, in UTC.
class ConsoleTest : public ::testing::Test {
 protected:
  // A fresh console over a fresh sink of the kind asked for.
  void Use(bool terminal, bool utf8 = true, bool journal = false) {
    sink_ = StringSink(terminal, utf8);
    sink_.journal = journal;
    console_.Use(sink_);
  }
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    Use(false);
    InstallClock(&clock_);
  }
  void TearDown() override {
    console_.Remove();
    InstallClock(nullptr);
  }
  const std::string& Written() { return sink_.text; }

  StringSink sink_;
  TestConsole console_;
  FakeClock clock_;
};

}  // namespace

// On a terminal, where nothing is held back.
TEST_F(ConsoleTest, TextReachesTheSinkOnlyAtALineEndOrFlush) {
  Use(true);
  console_->Print("abc");
  console_->PrintInt(-5);
  EXPECT_EQ("", Written());
  console_->LineEnd();
  EXPECT_EQ("abc-5\n", Written());
  console_->PrintDouble(2500000);
  console_->Flush();
  EXPECT_EQ("abc-5\n2.5e+006", Written());
}

TEST_F(ConsoleTest, ConfigurationSummaryIsByteExactAndHidesThePassword) {
  RunConfig config = SampleConfig();
  console_->ShowConfiguration(config, true);
  EXPECT_EQ(
      "Brindlewagoner, Version 1.6\nsource :\n\tIP :\t10.0.0.1\n\tPort :\t5018\ncaster :\n"
      "\tIP :\t127.0.0.1\n\tPort :\t2101\nmountpoint :\tMOUNT\npassword :\tyes\n"
      "attempts to connect : 0 in 5 second(s) interval(s)\nprotocol :\tyes :\tlog.txt\n\n",
      Written());
  EXPECT_EQ(std::string::npos, Written().find("secret"));

  Use(false);
  config.password.clear();
  console_->ShowConfiguration(config, false);
  EXPECT_NE(std::string::npos, Written().find("password :\tno\n"));
  EXPECT_NE(std::string::npos, Written().find("\nprotocol :\tno\n\n"));
}

TEST_F(ConsoleTest, StartTimeShowsTheDisconnectLineOnlyWhenAPeriodIsSet) {
  RunConfig config = SampleConfig();
  console_->ShowStartTime(config);
  EXPECT_EQ("running since : Tue Jul 04 09:05:07 2023\n\n", Written());

  Use(false);
  config.disconnectMinutes = 10;
  console_->ShowStartTime(config);
  EXPECT_EQ("\ndisconnect: \t10\nrunning since : Tue Jul 04 09:05:07 2023\n\n", Written());
}

TEST_F(ConsoleTest, TimestampHasTwoDigitDaysAndTwentyFourHourTime) {
  EXPECT_EQ("Tue Jul 04 09:05:07 2023\n", FormatTimestamp(1688461507));
  EXPECT_EQ("Sat Jan 01 00:00:00 2000\n", FormatTimestamp(946684800));
  EXPECT_EQ("Thu Feb 29 23:59:59 2024\n", FormatTimestamp(1709251199));
  EXPECT_EQ(25u, FormatTimestamp().size());
}

// A 32-bit time_t ends in January 2038; 32-bit builds take the 64-bit one.
TEST_F(ConsoleTest, TimestampsAfterJanuary2038) {
  EXPECT_EQ("Tue Jan 19 03:14:08 2038\n", FormatTimestamp(static_cast<std::time_t>(2147483648LL)));
  EXPECT_EQ("Wed Feb 29 12:34:56 2040\n", FormatTimestamp(static_cast<std::time_t>(2214131696LL)));
}

TEST_F(ConsoleTest, SpinnerTurnsClockwiseWithOneIndexForEveryPosition) {
  for (int i = 0; i < 5; ++i) console_->AdvanceSpinner();
  console_->RestoreTerminal();  // writes what a pipe's console holds back
  EXPECT_EQ("↑→↓←↑", Written());

  Use(false, /*utf8=*/false);
  for (int i = 0; i < 5; ++i) console_->AdvanceSpinner();
  console_->RestoreTerminal();
  EXPECT_EQ("^>v<^", Written());
}

TEST_F(ConsoleTest, OnAPipeNoEscapeByteIsWritten) {
  console_->Prepare(nullptr);
  console_->SetCursor(0, 25);
  console_->Prepare(nullptr);
  console_->ClearScreen();
  console_->ClearStatusArea();
  console_->Print("status");
  console_->LineEnd();
  console_->SetCursor(1, 14);
  console_->AdvanceSpinner();
  console_->RestoreTerminal();
  EXPECT_EQ(
      "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n"
      "status\n↑",
      Written());
}

TEST_F(ConsoleTest, OnATerminalTheCursorIsHiddenOnceAndShownAgainAtTheEnd) {
  Use(true);
  console_->ClearScreen();
  console_->Print("banner");
  console_->LineEnd();
  console_->ClearScreen();  // only once
  console_->Prepare(nullptr);
  console_->SetCursor(0, 25);
  console_->Prepare(nullptr);
  console_->RestoreTerminal();
  console_->RestoreTerminal();  // only once
  // At the end the cursor goes below the status area before it is shown.
  EXPECT_EQ(
      "\x1b[H\x1b[2J"
      "banner\n" HIDE_CURSOR CUP(26, 1) CUP(30, 1) SHOW_CURSOR,
      Written());
  EXPECT_TRUE(sink_.finished);
}

TEST_F(ConsoleTest, StatusAreaIsBlankedWithSpacesOnATerminalAndLeavesTheCursorAtItsStart) {
  Use(true);
  console_->Prepare(nullptr);
  console_->SetCursor(0, 25);
  console_->Prepare(nullptr);
  sink_.text.clear();
  console_->ClearStatusArea();
  std::string blanks(74, ' ');
  EXPECT_EQ(CUP(26, 1) + blanks + CUP(27, 1) + blanks + CUP(28, 1) + blanks + CUP(29, 1) + blanks +
                CUP(26, 1),
            Written());
}

TEST_F(ConsoleTest, PendingTextIsFlushedBeforeTheCursorMoves) {
  Use(true);
  console_->Print("\tpacket size :  ");
  console_->SetCursor(1, 14);
  EXPECT_EQ("\tpacket size :  " CUP(15, 2), Written());
}

// Once output was dropped and the terminal moves again, the rows from 14 to
// 28 are drawn again as they stand, and the cursor goes back where it was.
TEST_F(ConsoleTest, AfterDroppedOutputTheStatusRowsAreDrawnAgain) {
  Use(true, /*utf8=*/false);
  console_->ClearScreen();
  console_->Prepare(nullptr);
  console_->SetCursor(0, 25);
  console_->Prepare(nullptr);
  console_->SetCursor(0, 19);
  console_->Print("caster connection successful after 1 attempt(s)");
  console_->LineEnd();
  console_->ClearStatusArea();
  console_->Print("connect to caster ...");
  console_->LineEnd();
  console_->SetCursor(1, 14);
  console_->AdvanceSpinner();
  sink_.text.clear();

  sink_.dropNotice = true;
  console_->Print("\tpacket size :  7    ");
  console_->Flush();

  const std::string blank(80, ' ');
  auto row = [&](int r, const std::string& text) {
    return "\x1b[" + std::to_string(r + 1) + ";1H" + text + blank.substr(text.size()) + CUP(15, 3);
  };
  std::string expected = HIDE_CURSOR + row(14, " ^");
  for (int r = 15; r < 19; ++r) expected += row(r, "");
  expected += row(19, "caster connection successful after 1 attempt(s)");
  for (int r = 20; r < 25; ++r) expected += row(r, "");
  expected += row(25, "connect to caster ...");
  for (int r = 26; r < 29; ++r) expected += row(r, "");
  expected += "      packet size :  7    ";  // the tab as blanks to column 8
  EXPECT_EQ(expected, Written());
}

// What the journal gets for each kind of console text.
TEST_F(ConsoleTest, TheJournalGetsOneLinePerMessageWithItsPriority) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string journal;
  };
  const std::vector<Case> cases = {
      {"a status message after the blanking",
       [this] {
         console_->ClearStatusArea();
         console_->Print("connect to source ...");
         console_->LineEnd();
       },
       "<6>connect to source ...\n"},
      {"blanks and tabs around a line removed, inside kept, empty lines dropped",
       [this] {
         console_->Print("\tIP :\t10.0.0.1 ");
         console_->LineEnd();
         console_->LineEnd();
       },
       "<6>IP :\t10.0.0.1\n"},
      {"an error line",
       [this] {
         console_->Print("ERROR :\tconnection to source failed");
         console_->LineEnd(LineKind::kError);
       },
       "<3>ERROR : connection to source failed\n"},
      {"a lost link",
       [this] {
         console_->Print("ERROR : caster connection lost, try to reconnect");
         console_->LineEnd(LineKind::kError);
       },
       "<3>ERROR : caster connection lost, try to reconnect\n"},
      {"the prompts to press a key",
       [this] {
         console_->Print("press enter");
         console_->LineEnd(LineKind::kPrompt);
         console_->Print("press Return");
         console_->LineEnd(LineKind::kPrompt);
       },
       ""},
      {"the kind comes from the caller, never from the text",
       [this] {
         console_->Print("ERROR :\tlooks like one");
         console_->LineEnd();
         console_->Print("press enter");
         console_->LineEnd();
       },
       "<6>ERROR : looks like one\n<6>press enter\n"},
      {"no packet line",
       [this] {
         console_->ShowPacketLine(300);
         console_->SetCursor(1, 14);
       },
       ""},
      {"a caster that answered nothing", [this] { console_->ShowPeerReply(""); },
       "<4>caster reply: (none)\n"},
      {"indicator steps and text a cursor move leaves unfinished",
       [this] {
         console_->SetCursor(1, 14);
         console_->AdvanceSpinner();
         console_->Print("\tpacket size :  300    ");
         console_->Flush();
         console_->SetCursor(1, 14);
       },
       ""},
      {"a refused login's reply, each line a warning, CR LF removed",
       [this] { console_->ShowPeerReply("ERROR - Bad Password\r\nline\\x1b[2J two\r\n"); },
       "<4>ERROR - Bad Password\n<4>line\\x1b[2J two\n"},
      {"a fatal error with its message",
       [this] {
         console_->Print("ERROR :\tinvalid source Port");
         console_->LineEnd(LineKind::kError);
       },
       "<3>ERROR : invalid source Port\n"},
      {"the configuration as one line",
       [this] {
         RunConfig config = SampleConfig();
         console_->ShowConfiguration(config, true);
         config.password.clear();
         console_->ShowConfiguration(config, false);
         config.sourceDevice = "/dev/ttyACM0";
         config.sourceSpeed = 9600;
         console_->ShowConfiguration(config, false);
       },
       "<6>Brindlewagoner, Version 1.6: source 10.0.0.1:5018, caster 127.0.0.1:2101, mountpoint "
       "MOUNT, password yes, attempts 0 in 5 s intervals, protocol log.txt\n"
       "<6>Brindlewagoner, Version 1.6: source 10.0.0.1:5018, caster 127.0.0.1:2101, mountpoint "
       "MOUNT, password no, attempts 0 in 5 s intervals, protocol no\n"
       "<6>Brindlewagoner, Version 1.6: source /dev/ttyACM0:9600, caster 127.0.0.1:2101, "
       "mountpoint MOUNT, password no, attempts 0 in 5 s intervals, protocol no\n"},
      {"a note for the journal alone, between the parts of an unfinished line",
       [this] {
         console_->Print("connect to ");
         console_->Flush();
         console_->NoteForJournal(
             "connect to caster 1.2.3.4:2101 failed: no route to host (attempt 2)",
             LineKind::kWarning);
         console_->Print("caster ...");
         console_->LineEnd();
       },
       "<4>connect to caster 1.2.3.4:2101 failed: no route to host (attempt 2)\n"
       "<6>connect to caster ...\n"},
      {"the end after the last refusal: the caster's text at its own priority",
       [this] { console_->ShowFatalError("ERROR - Bad Password\r\n", LineKind::kPeer); },
       "<3>ERROR : login refused, the caster's reply:\n<4>ERROR - Bad Password\n"},
  };
  for (const Case& c : cases) {
    Use(false, true, /*journal=*/true);
    c.write();
    EXPECT_EQ(c.journal, Written()) << c.name;
  }
  Use(false, true, /*journal=*/true);
  console_->EndOnInterrupt();
  EXPECT_EQ("<6>program terminated by user\n", Written());
  EXPECT_TRUE(sink_.finished);
}

namespace {

// A stream sink that keeps each unit apart, standard error's among them.
class UnitSink : public StringSink {
 public:
  void Write(const char* data, std::size_t n) override { units.emplace_back(data, n); }
  void WriteError(const char* data, std::size_t n) override {
    units.push_back("stderr:" + std::string(data, n));
  }
  void Finish(const char* data, std::size_t n) override {
    units.push_back("finish:" + std::string(data, n));
  }
  std::vector<std::string> units;
};

class HoldTest : public ::testing::Test {
 public:
  void SetUp() override {
    InstallClock(&clock);
    console.Use(sink);
  }
  void TearDown() override {
    console.Remove();
    InstallClock(nullptr);
  }
  // Text that ends no line, flushed.
  void Step(const std::string& text) {
    console->Print(text);
    console->Flush();
  }

  FakeClock clock;
  UnitSink sink;
  TestConsole console;
};

using Units = std::vector<std::string>;

}  // namespace

// On a stream, text that ends no line is held and goes out, as one unit with
// what follows, at the next line end, before a pause longer than the hold, at
// the end, before standard error's text, and once it is 0.2 s old.
TEST_F(HoldTest, HeldTextGoesOutAtEachReleaseAsOneUnitInOrder) {
  const struct {
    const char* name;
    std::function<void(HoldTest&)> release;
    Units expected;
  } cases[] = {
      {"a line end", [](HoldTest& t) { t.console->LineEnd(); }, {"ab\n"}},
      {"a pause of the hold's length", [](HoldTest& t) { t.console->Pause(200); }, {"ab"}},
      {"a pause longer than the hold", [](HoldTest& t) { t.console->Pause(30000); }, {"ab"}},
      {"the end", [](HoldTest& t) { t.console->RestoreTerminal(); }, {"ab", "finish:"}},
      {"the end after an interrupt",
       [](HoldTest& t) { t.console->EndOnInterrupt(); },
       {"ab", "finish:"}},
      {"standard error's text",
       [](HoldTest& t) { t.console->WriteError("E", 1); },
       {"ab", "stderr:E"}},
      {"text once 0.2 s old",
       [](HoldTest& t) {
         t.clock.now += 0.2;
         t.Step("c");
       },
       {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.units.clear();
    console.Use(sink);
    Step("a");
    clock.now += 0.1;
    Step("b");
    EXPECT_EQ(Units{}, sink.units);
    c.release(*this);
    EXPECT_EQ(c.expected, sink.units);
  }
}

TEST_F(HoldTest, AShortPauseOrYoungTextKeepsItHeld) {
  Step("a");
  console->Pause(199);  // one poll is 100 ms
  clock.now += 0.0005;
  Step("b");
  EXPECT_EQ(Units{}, sink.units);
  EXPECT_EQ(std::vector<int>{199}, clock.sleeps);
  console->LineEnd();
  EXPECT_EQ(Units{"ab\n"}, sink.units);
}

// A held unit stays within 512 bytes: what would pass it goes out first, and
// a text longer than that goes out alone at once.
TEST_F(HoldTest, AHeldUnitNeverGrowsBeyond512Bytes) {
  const std::string step(100, 's');
  for (int i = 0; i < 6; ++i) Step(step);
  EXPECT_EQ(Units{std::string(500, 's')}, sink.units);
  const std::string longText(600, 'L');
  Step(longText);
  EXPECT_EQ((Units{std::string(500, 's'), step, longText}), sink.units);
}

// The terminal and the journal hold nothing back.
TEST_F(HoldTest, ATerminalAndTheJournalHoldNothing) {
  StringSink terminal(/*terminal=*/true);
  console.Use(terminal);
  Step("x");
  EXPECT_EQ("x", terminal.text);
  StringSink journal;
  journal.journal = true;
  console.Use(journal);
  console->Print("y");
  console->LineEnd();
  EXPECT_EQ("<6>y\n", journal.text);
}

namespace {

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClock(&clock);
    InstallServiceNotifier(&notifier);
    console.Use(sink);
  }
  void TearDown() override {
    console.Remove();
    InstallServiceNotifier(nullptr);
    InstallClock(nullptr);
  }

  // The longest gap between pings, the first measured from `from`.
  double LongestGap(double from) {
    double longest = 0, last = from;
    for (double at : notifier.Pings()) {
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, clock.now - last);
  }

  FakeClock clock;
  FakeServiceNotifier notifier;
  StringSink sink;
  TestConsole console;
};

}  // namespace

TEST_F(PauseTest, WithoutAWatchdogAPauseIsOneSleepAndNothingIsSent) {
  console->Pause(1200000);
  FeedWatchdog();
  EXPECT_EQ(std::vector<int>{1200000}, clock.sleeps);
  EXPECT_TRUE(notifier.sent.empty());
  EXPECT_EQ(0, WatchdogSliceMs());
}

// Pauses of every length the relay makes, from one poll to the longest
// retry pause: slept in full, and never a third of the period without a ping.
TEST_F(PauseTest, APauseFeedsTheWatchdogWithinAThirdOfThePeriodAndKeepsItsLength) {
  const int pauses[] = {100, 1000, 10000, 30000, 1200000, 2147483647};
  const double periods[] = {3.0, 90.0};
  for (double period : periods) {
    for (int ms : pauses) {
      notifier.watchdogSeconds = period;
      notifier.sent.clear();
      clock.sleeps.clear();
      double start = clock.now;
      console->Pause(ms);
      long long slept = std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0LL);
      EXPECT_EQ(ms, slept) << ms << " ms, period " << period;
      EXPECT_LT(LongestGap(start), period / 3) << ms << " ms, period " << period;
    }
  }
}

// What is for the journal alone never reaches a pipe or a terminal.
TEST_F(ConsoleTest, JournalNotesLeaveAPipeAndATerminalAsTheyAre) {
  for (bool terminal : {false, true}) {
    Use(terminal);
    console_->Print("abc");
    console_->Flush();
    console_->NoteForJournal("connect to source 1.2.3.4:5 failed: connection refused (attempt 1)",
                             LineKind::kWarning);
    console_->RestoreTerminal();  // writes what a pipe's console holds back
    EXPECT_EQ("abc", Written()) << terminal;
  }
}

// Consoles side by side share nothing: each has its own renderer, pending
// text, held text and indicator step.
TEST_F(ConsoleTest, ConsolesSideBySideKeepTheirOwnState) {
  StringSink pipe(false, /*utf8=*/false);
  StringSink journal;
  journal.journal = true;
  Console first(pipe);
  Console second(journal);
  first.Print("held ");
  first.AdvanceSpinner();
  first.AdvanceSpinner();
  second.Print("a line");
  second.Pause(30000);  // releases what the first holds only if they share it
  second.LineEnd();
  second.NoteForJournal("a note", LineKind::kWarning);
  EXPECT_EQ("", pipe.text);
  EXPECT_EQ("<6>a line\n<4>a note\n", journal.text);
  first.LineEnd();
  EXPECT_EQ("held ^>\n", pipe.text);

  StringSink other(false, /*utf8=*/false);
  Console third(other);
  third.AdvanceSpinner();
  third.RestoreTerminal();
  EXPECT_EQ("^", other.text);
}
