// The status screen against what a terminal or a caster can do to it: a
// refusal far larger than the console's room, size changes, a window of
// 65535 x 65535 cells, and an end while Ctrl+S holds the terminal. The
// fast-clock relay in tmux panes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "tmux_session.h"

namespace {

constexpr double kSeconds = 15.0;
constexpr int kPacketRow = 14;
constexpr int kOutcomeRow = 19;
constexpr char kShellMark[] = "SHELL-NEXT";
const char kRelaying[] = "caster connection successful after 1 attempt(s)";

class ScreenTest : public ::testing::Test {
 protected:
  // The relay in a pane of `width` x 30 after the shell's `before`, then the
  // shell's mark.
  void Start(int width, const std::string& before = "") {
    source_.SetScript(SourceScript::Stream(5, 0, 300, 20));
    std::string command = before + "LC_ALL=C " + ShellQuoted(FastClockBinaryPath()) + " -q " +
                          LoopbackAddress(source_.port()) + " -c " +
                          LoopbackAddress(caster_.port()) + ":MOUNT:pw -r 0:1";
    command += std::string("; printf ") + kShellMark + "; sleep 30";
    tmux_ = std::make_unique<TmuxSession>(command, width, 30);
    ASSERT_TRUE(tmux_->started());
    ASSERT_TRUE(WaitUntil([&] { return (relay_ = tmux_->PaneChild(FastClockBinaryPath())) > 0; },
                          kSeconds));
  }

  std::string ScreenText() {
    std::string text;
    int i = 0;
    for (const std::string& row : tmux_->Screen()) text += std::to_string(i++) + "|" + row + "\n";
    return text;
  }

  // The layout's rows hold what they should and nothing stands elsewhere:
  // the banner on top, the outcome on its row, packet and report text only
  // from the packet row down to the outcome, the status area blank.
  void ExpectWholeScreen() {
    const std::vector<std::string> rows = tmux_->Screen();
    ASSERT_GE(rows.size(), 30u);
    EXPECT_EQ("Brindlewagoner, Version 1.6", rows[0]) << ScreenText();
    EXPECT_EQ(kRelaying, rows[kOutcomeRow]) << ScreenText();
    for (int r = 0; r < 30; ++r) {
      bool packetText = rows[r].find("packet size") != std::string::npos ||
                        rows[r].find("average") != std::string::npos;
      if (r < kPacketRow || r >= kOutcomeRow) {
        EXPECT_FALSE(packetText) << r << "\n" << ScreenText();
      }
      if (r > kOutcomeRow) {
        EXPECT_EQ("", rows[r]) << r << "\n" << ScreenText();
      }
    }
  }

  FakeSource source_;
  FakeCaster caster_;
  std::unique_ptr<TmuxSession> tmux_;
  pid_t relay_ = -1;
};

// A refusal of 10,000 tabs lays out to more than the room: the screen goes
// on with packet lines and reports once the next login is accepted.
TEST_F(ScreenTest, AHugeRefusalNeverFreezesTheScreen) {
  caster_.SetScriptFor(0, CasterScript::Reply(std::string(10000, '\t')));
  Start(80);
  ASSERT_TRUE(caster_.WaitForReceived(1, 3000, kSeconds)) << ScreenText();
  EXPECT_TRUE(tmux_->WaitForText("packet size :  300", kSeconds, kPacketRow)) << ScreenText();
  EXPECT_TRUE(tmux_->WaitForText("average data rate", kSeconds)) << ScreenText();
  EXPECT_TRUE(tmux_->WaitForText(kRelaying, kSeconds, kOutcomeRow)) << ScreenText();
}

// After each size change the whole screen is drawn again at the new width.
TEST_F(ScreenTest, AResizeDrawsTheWholeScreenAgainAtTheNewWidth) {
  Start(80);
  ASSERT_TRUE(tmux_->WaitForText("average data rate", kSeconds)) << ScreenText();
  for (int width : {60, 120}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(tmux_->Tmux({"resize-window", "-x", std::to_string(width), "-y", "30"}));
    // A report laid out at the new width: its last words end where the tabs
    // of that width put them.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> rows = tmux_->Screen();
          return rows.size() >= 30 && rows[0] == "Brindlewagoner, Version 1.6" &&
                 rows[kOutcomeRow] == kRelaying;
        },
        kSeconds))
        << ScreenText();
    const std::string mark = tmux_->Row(kPacketRow);
    ASSERT_TRUE(WaitUntil([&] { return tmux_->Row(kPacketRow) != mark; }, kSeconds));
    ExpectWholeScreen();
  }
}

// The model's memory does not follow the window size the terminal reports.
TEST_F(ScreenTest, AWindowOf65535By65535CostsNoMemoryAndNoForwarding) {
  Start(80, "stty rows 65535 cols 65535; ");
  ASSERT_TRUE(caster_.WaitForReceived(0, 3000, kSeconds)) << ScreenText();
  ASSERT_EQ(0, kill(relay_, SIGWINCH));  // the size is read again
  const std::size_t before = caster_.Record(0).receivedCount;
  ASSERT_TRUE(caster_.WaitForReceived(0, before + 30000, kSeconds));
  std::ifstream status("/proc/" + std::to_string(relay_) + "/status");
  std::string line;
  long rssKb = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) rssKb = std::stol(line.substr(6));
  }
  EXPECT_GT(rssKb, 0);
#ifndef BRINDLEWAGONER_SANITIZED  // a sanitizer's own memory is far larger
  EXPECT_LT(rssKb, 10 * 1024);
#endif
}

// Ctrl+S held, then a signal: once Ctrl+Q lets the terminal go on, the
// cursor is shown and the shell goes on below the status area.
TEST_F(ScreenTest, AnEndWhileCtrlSHoldsTheTerminalLeavesItUsable) {
  Start(80);
  ASSERT_TRUE(tmux_->WaitForText("packet size :  ", kSeconds, kPacketRow)) << ScreenText();
  tmux_->SendKeys({"C-s"});
  const std::size_t before = caster_.Record(0).receivedCount;
  ASSERT_TRUE(caster_.WaitForReceived(0, before + 30000, kSeconds));  // output past the room
  ASSERT_EQ(0, kill(relay_, SIGTERM));
  ASSERT_TRUE(WaitUntil([&] { return tmux_->PaneChild(FastClockBinaryPath()) != relay_; }, 10.0));
  tmux_->SendKeys({"C-q"});
  ASSERT_TRUE(tmux_->WaitForText(kShellMark, kSeconds)) << ScreenText();
  const std::vector<std::string> rows = tmux_->Screen();
  int markRow = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(kShellMark) != std::string::npos) markRow = static_cast<int>(i);
  }
  EXPECT_GT(markRow, 28) << ScreenText();
  EXPECT_EQ(1, tmux_->CursorFlag());
}

}  // namespace
