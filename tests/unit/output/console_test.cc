#include "output/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "fake_clock.h"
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
  Print("abc");
  PrintInt(-5);
  EXPECT_EQ("", Written());
  LineEnd();
  EXPECT_EQ("abc-5\n", Written());
  PrintDouble(2500000);
  Flush();
  EXPECT_EQ("abc-5\n2.5e+006", Written());
}

TEST_F(ConsoleTest, ConfigurationSummaryIsByteExactAndHidesThePassword) {
  RunConfig config = SampleConfig();
  ShowConfiguration(config, true);
  EXPECT_EQ(
      "Brindlewagoner, Version 1.6\nsource :\n\tIP :\t10.0.0.1\n\tPort :\t5018\ncaster :\n"
      "\tIP :\t127.0.0.1\n\tPort :\t2101\nmountpoint :\tMOUNT\npassword :\tyes\n"
      "attempts to connect : 0 in 5 second(s) interval(s)\nprotocol :\tyes :\tlog.txt\n\n",
      Written());
  EXPECT_EQ(std::string::npos, Written().find("secret"));

  Use(false);
  config.password.clear();
  ShowConfiguration(config, false);
  EXPECT_NE(std::string::npos, Written().find("password :\tno\n"));
  EXPECT_NE(std::string::npos, Written().find("\nprotocol :\tno\n\n"));
}

TEST_F(ConsoleTest, StartTimeShowsTheDisconnectLineOnlyWhenAPeriodIsSet) {
  RunConfig config = SampleConfig();
  ShowStartTime(config);
  EXPECT_EQ("running since : Tue Jul 04 09:05:07 2023\n\n", Written());

  Use(false);
  config.disconnectMinutes = 10;
  ShowStartTime(config);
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
  for (int i = 0; i < 5; ++i) AdvanceSpinner();
  RestoreTerminal();  // writes what a pipe's console holds back
  EXPECT_EQ("↑→↓←↑", Written());

  Use(false, /*utf8=*/false);
  for (int i = 0; i < 5; ++i) AdvanceSpinner();
  RestoreTerminal();
  EXPECT_EQ("^>v<^", Written());
}

TEST_F(ConsoleTest, OnAPipeNoEscapeByteIsWritten) {
  PrepareConsole(nullptr);
  SetCursor(0, 25);
  PrepareConsole(nullptr);
  ClearScreen();
  ClearStatusArea();
  Print("status");
  LineEnd();
  SetCursor(1, 14);
  AdvanceSpinner();
  RestoreTerminal();
  EXPECT_EQ(
      "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n"
      "status\n↑",
      Written());
}

TEST_F(ConsoleTest, OnATerminalTheCursorIsHiddenOnceAndShownAgainAtTheEnd) {
  Use(true);
  ClearScreen();
  Print("banner");
  LineEnd();
  ClearScreen();  // only once
  PrepareConsole(nullptr);
  SetCursor(0, 25);
  PrepareConsole(nullptr);
  RestoreTerminal();
  RestoreTerminal();  // only once
  // At the end the cursor goes below the status area before it is shown.
  EXPECT_EQ(
      "\x1b[H\x1b[2J"
      "banner\n" HIDE_CURSOR CUP(26, 1) CUP(30, 1) SHOW_CURSOR,
      Written());
  EXPECT_TRUE(sink_.finished);
}

TEST_F(ConsoleTest, StatusAreaIsBlankedWithSpacesOnATerminalAndLeavesTheCursorAtItsStart) {
  Use(true);
  PrepareConsole(nullptr);
  SetCursor(0, 25);
  PrepareConsole(nullptr);
  sink_.text.clear();
  ClearStatusArea();
  std::string blanks(74, ' ');
  EXPECT_EQ(CUP(26, 1) + blanks + CUP(27, 1) + blanks + CUP(28, 1) + blanks + CUP(29, 1) + blanks +
                CUP(26, 1),
            Written());
}

TEST_F(ConsoleTest, PendingTextIsFlushedBeforeTheCursorMoves) {
  Use(true);
  Print("\tpacket size :  ");
  SetCursor(1, 14);
  EXPECT_EQ("\tpacket size :  " CUP(15, 2), Written());
}

// Once output was dropped and the terminal moves again, the rows from 14 to
// 28 are drawn again as they stand, and the cursor goes back where it was.
TEST_F(ConsoleTest, AfterDroppedOutputTheStatusRowsAreDrawnAgain) {
  Use(true, /*utf8=*/false);
  ClearScreen();
  PrepareConsole(nullptr);
  SetCursor(0, 25);
  PrepareConsole(nullptr);
  SetCursor(0, 19);
  Print("caster connection successful after 1 attempt(s)");
  LineEnd();
  ClearStatusArea();
  Print("connect to caster ...");
  LineEnd();
  SetCursor(1, 14);
  AdvanceSpinner();
  sink_.text.clear();

  sink_.dropNotice = true;
  Print("\tpacket size :  7    ");
  Flush();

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
       [] {
         ClearStatusArea();
         Print("connect to source ...");
         LineEnd();
       },
       "<6>connect to source ...\n"},
      {"blanks and tabs around a line removed, inside kept, empty lines dropped",
       [] {
         Print("\tIP :\t10.0.0.1 ");
         LineEnd();
         LineEnd();
       },
       "<6>IP :\t10.0.0.1\n"},
      {"an error line",
       [] {
         Print("ERROR :\tconnection to source failed");
         LineEnd(LineKind::kError);
       },
       "<3>ERROR : connection to source failed\n"},
      {"a lost link",
       [] {
         Print("ERROR : caster connection lost, try to reconnect");
         LineEnd(LineKind::kError);
       },
       "<3>ERROR : caster connection lost, try to reconnect\n"},
      {"the prompts to press a key",
       [] {
         Print("press enter");
         LineEnd(LineKind::kPrompt);
         Print("press Return");
         LineEnd(LineKind::kPrompt);
       },
       ""},
      {"the kind comes from the caller, never from the text",
       [] {
         Print("ERROR :\tlooks like one");
         LineEnd();
         Print("press enter");
         LineEnd();
       },
       "<6>ERROR : looks like one\n<6>press enter\n"},
      {"no packet line",
       [] {
         ShowPacketLine(300);
         SetCursor(1, 14);
       },
       ""},
      {"a caster that answered nothing", [] { ShowPeerReply(""); }, "<4>caster reply: (none)\n"},
      {"indicator steps and text a cursor move leaves unfinished",
       [] {
         SetCursor(1, 14);
         AdvanceSpinner();
         Print("\tpacket size :  300    ");
         Flush();
         SetCursor(1, 14);
       },
       ""},
      {"a refused login's reply, each line a warning, CR LF removed",
       [] { ShowPeerReply("ERROR - Bad Password\r\nline\\x1b[2J two\r\n"); },
       "<4>ERROR - Bad Password\n<4>line\\x1b[2J two\n"},
      {"a fatal error with its message",
       [] {
         Print("ERROR :\tinvalid source Port");
         LineEnd(LineKind::kError);
       },
       "<3>ERROR : invalid source Port\n"},
  };
  for (const Case& c : cases) {
    Use(false, true, /*journal=*/true);
    c.write();
    EXPECT_EQ(c.journal, Written()) << c.name;
  }
  Use(false, true, /*journal=*/true);
  EndConsoleOnInterrupt();
  EXPECT_EQ("<6>program terminated by user\n", Written());
  EXPECT_TRUE(sink_.finished);
}
