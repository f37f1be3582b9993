// The real binary in a tmux pane of 100 x 40 cells: what the operator sees.
// Each test reads the screen with capture-pane and the cursor state with
// #{cursor_flag}. The pane runs "sh -c '...; sleep 30'", so the screen can
// still be read after the relay has ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "tmux_session.h"

namespace {

constexpr int kWidth = 100;
constexpr int kHeight = 40;
constexpr double kStartSeconds = 10.0;  // banner, cursor hidden
constexpr double kEventSeconds = 15.0;  // a connection, a packet, an end
constexpr int kPacketRow = 14;
constexpr int kAttemptRow = 19;
constexpr int kStatusRow = 25;

const std::vector<std::string> kUtf8Arrows = {"\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93",
                                              "\xE2\x86\x90"};
const std::vector<std::string> kAsciiArrows = {"^", ">", "v", "<"};

// Whether `row` shows one of `glyphs` at column 1 (column 0 blank).
bool IndicatorAtColumnOne(const std::string& row, const std::vector<std::string>& glyphs) {
  if (row.empty() || row[0] != ' ') return false;
  for (const std::string& g : glyphs) {
    if (row.compare(1, g.size(), g) == 0) return true;
  }
  return false;
}

// The screen column where `needle` starts on `row` (UTF-8: one column per
// character), or -1.
int ColumnOf(const std::string& row, const std::string& needle) {
  const size_t at = row.find(needle);
  if (at == std::string::npos) return -1;
  int column = 0;
  for (size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80;
  return column;
}

bool AllDigits(const std::string& row) {
  return !row.empty() && row.find_first_not_of("0123456789") == std::string::npos;
}

std::string ScreenText(TmuxSession& tmux) {
  std::string text;
  int i = 0;
  for (const std::string& row : tmux.Screen()) text += std::to_string(i++) + "|" + row + "\n";
  return text;
}

class TerminalTest : public ::testing::Test {
 protected:
  // Starts the relay in the pane after `prefill`, with `locale` as LC_ALL.
  void StartRelay(const std::vector<std::string>& args, const std::string& locale = "C",
                  const std::string& prefill = "true") {
    std::string command = prefill + "; LC_ALL=" + locale + " " + ShellQuoted(BinaryPath());
    for (const std::string& a : args) command += " " + ShellQuoted(a);
    command += "; sleep 30";
    tmux_.reset(new TmuxSession(command, kWidth, kHeight));
    ASSERT_TRUE(tmux_->started());
    ASSERT_TRUE(WaitUntil([&] { return FindRelay() > 0; }, kStartSeconds));
  }

  // The relay: the child of the pane's shell that runs the binary.
  pid_t FindRelay() { return relay_ = tmux_->PaneChild(BinaryPath()); }
  bool RelayGone() { return tmux_->PaneChild(BinaryPath()) != relay_; }

  // Start-up is over once the cursor is hidden (the console is prepared).
  void WaitUntilRunning() {
    ASSERT_TRUE(tmux_->WaitForText("Brindlewagoner, Version 1.6", kStartSeconds, 0))
        << ScreenText(*tmux_);
    ASSERT_TRUE(WaitUntil([&] { return tmux_->CursorFlag() == 0; }, kStartSeconds))
        << ScreenText(*tmux_);
  }

  void ExpectCursorShownAfterEnd() {
    ASSERT_TRUE(WaitUntil([&] { return RelayGone(); }, kEventSeconds)) << ScreenText(*tmux_);
    EXPECT_TRUE(WaitUntil([&] { return tmux_->CursorFlag() == 1; }, kEventSeconds))
        << "cursor_flag " << tmux_->CursorFlag();
  }

  std::unique_ptr<TmuxSession> tmux_;
  pid_t relay_ = -1;
};

TEST_F(TerminalTest, StartUpClearsOldScreenTextAndHidesTheCursor) {
  StartRelay({"-q", LoopbackAddress(UnusedPort()), "-c", LoopbackAddress(UnusedPort()) + ":M:pw",
              "-r", "0:1"},
             "C", "seq 1 60");
  WaitUntilRunning();

  // The banner starts at the top: nothing of the 60 numbers survives above it
  // or anywhere else on the screen.
  const std::vector<std::string> rows = tmux_->Screen();
  ASSERT_EQ(static_cast<size_t>(kHeight), rows.size());
  EXPECT_EQ("Brindlewagoner, Version 1.6", rows[0]);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(AllDigits(rows[i])) << "row " << i << ": " << rows[i];
  }
  EXPECT_EQ(0, tmux_->CursorFlag());
}

// A terminal that cannot position a cursor (TERM unset or dumb) gets the text
// as a pipe does: the screen is not cleared, the cursor is never hidden, and
// the status messages follow the summary instead of standing at row 25.
TEST_F(TerminalTest, ATerminalWithoutCursorControlGetsPlainText) {
  const struct {
    const char* name;
    const char* term;  // the shell's command before the relay's
    bool positions;
  } cases[] = {
      {"TERM=screen", "export TERM=screen", true},
      {"TERM=dumb", "export TERM=dumb", false},
      {"TERM unset", "unset TERM", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRelay({"-q", LoopbackAddress(UnusedPort()), "-c", LoopbackAddress(UnusedPort()) + ":M:pw",
                "-r", "0:1"},
               "C", std::string("seq 1 3; ") + c.term);
    ASSERT_TRUE(tmux_->WaitForText("connect to source ...", kEventSeconds)) << ScreenText(*tmux_);
    const std::vector<std::string> rows = tmux_->Screen();
    ASSERT_GT(rows.size(), static_cast<size_t>(kStatusRow));
    EXPECT_EQ(c.positions ? "Brindlewagoner, Version 1.6" : "1", rows[0]) << ScreenText(*tmux_);
    EXPECT_EQ(c.positions, rows[kStatusRow] == "connect to source ...") << ScreenText(*tmux_);
    EXPECT_EQ(c.positions ? 0 : 1, tmux_->CursorFlag());
    tmux_.reset();
  }
}

// Every way the relay ends gives the cursor back: interrupts, and the end
// after the attempts ran out (after Return).
TEST_F(TerminalTest, CursorIsShownAgainOnEveryEnd) {
  struct Case {
    const char* name;
    const char* attempts;
    int signalNumber;  // 0: press Return after the give-up message
  };
  const Case cases[] = {
      {"SIGINT", "0:1", SIGINT},
      {"SIGTERM", "0:1", SIGTERM},
      {"SIGHUP", "0:1", SIGHUP},
      {"SIGUSR1, which ends the process by default", "0:1", SIGUSR1},
      {"attempts ran out", "1:1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRelay({"-q", LoopbackAddress(UnusedPort()), "-c", LoopbackAddress(UnusedPort()) + ":M:pw",
                "-r", c.attempts});
    WaitUntilRunning();
    if (c.signalNumber != 0) {
      ASSERT_GT(relay_, 0);
      kill(relay_, c.signalNumber);
    } else {
      ASSERT_TRUE(tmux_->WaitForText("press enter", kEventSeconds)) << ScreenText(*tmux_);
      EXPECT_EQ(0, tmux_->CursorFlag());
      tmux_->SendKeys({"Enter"});
    }
    ExpectCursorShownAfterEnd();
    tmux_.reset();
  }
}

// A signal that ends the process by default still does, once the cursor is
// shown again: the parent sees the signal, and no record is written.
TEST(EndingSignalTest, EndsTheProcessByThatSignalWithoutARecord) {
  TempDir dir;
  const std::string protocol = dir.File("protocol.txt");
  for (int signalNumber : {SIGUSR1, SIGALRM, SIGPWR}) {
    ChildProcess relay(BinaryPath(),
                       {"-q", LoopbackAddress(UnusedPort()), "-c",
                        LoopbackAddress(UnusedPort()) + ":M:pw", "-r", "0:1", "-p", protocol});
    ASSERT_TRUE(relay.WaitForOutput("connect to source ...", kEventSeconds));
    relay.Signal(signalNumber);
    int exitCode = -1;
    ASSERT_TRUE(relay.WaitForExit(kEventSeconds, &exitCode));
    EXPECT_EQ(128 + signalNumber, exitCode);
    EXPECT_EQ(std::string::npos, ReadWholeFile(protocol).find("program terminated by user"));
  }
}

// The status screen of a working relay: attempt indicator while the source
// is unreachable, status messages from row 25, and the packet line on row 14,
// in both glyph sets.
TEST_F(TerminalTest, StatusScreenFollowsTheRelay) {
  struct Case {
    const char* locale;
    const std::vector<std::string>* glyphs;
  };
  const Case cases[] = {{"C.UTF-8", &kUtf8Arrows}, {"C", &kAsciiArrows}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    FakeSource source(0, /*listenNow=*/false);
    // Silent until the test has seen the wait for the first packet, then
    // packets.
    SourceScript stream = SourceScript::Stream(3, 0, 300, 100);
    auto streamGate = std::make_shared<std::atomic<bool>>(false);
    stream.gate = [streamGate] { return streamGate->load(); };
    source.SetScript(stream);
    FakeCaster caster;

    StartRelay({"-q", LoopbackAddress(source.port()), "-c",
                LoopbackAddress(caster.port()) + ":MOUNT:pw", "-r", "0:1"},
               c.locale);
    WaitUntilRunning();

    ASSERT_TRUE(tmux_->WaitForText("connect to source ...", kEventSeconds, kStatusRow))
        << ScreenText(*tmux_);
    ASSERT_TRUE(WaitUntil([&] { return IndicatorAtColumnOne(tmux_->Row(kAttemptRow), *c.glyphs); },
                          kEventSeconds))
        << ScreenText(*tmux_);

    ASSERT_TRUE(source.StartListening());
    ASSERT_TRUE(tmux_->WaitForText("wait on first packet from source", kEventSeconds, kStatusRow))
        << ScreenText(*tmux_);
    EXPECT_EQ(0, caster.ConnectionCount());
    *streamGate = true;

    ASSERT_TRUE(caster.WaitForReceived(0, 1, kEventSeconds));
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string row = tmux_->Row(kPacketRow);
          return IndicatorAtColumnOne(row, *c.glyphs) &&
                 ColumnOf(row, "packet size :  ") == 8;  // after the tab
        },
        kEventSeconds))
        << ScreenText(*tmux_);
    EXPECT_EQ(0, tmux_->CursorFlag());

    kill(relay_, SIGINT);
    ExpectCursorShownAfterEnd();
    tmux_.reset();
  }
}

}  // namespace
