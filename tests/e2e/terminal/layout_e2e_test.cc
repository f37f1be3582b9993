// The status screen laid out as the console the program was made for showed
// it, in tmux panes of 80 x 30, 100 x 30, 120 x 40 and 132 x 40: a tab is
// blanks up to the next multiple of eight columns, text wraps at 80 columns
// (a wider terminal shows what 80 columns show) the moment it fills the last
// column, and the shell goes on below the status area, with no "^C" left on
// the screen by a Ctrl+C.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <regex>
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

struct Size {
  int width;
  int height;
};
const Size kSizes[] = {{80, 30}, {100, 30}, {120, 40}, {132, 40}};
// The layout's width on a terminal at least this wide.
constexpr int kLayoutWidth = 80;

// The cells `text` fills from (column, row) on a screen of `width`, as the
// console lays it out: one string of `width` cells per row touched.
std::vector<std::string> LayOut(const std::string& text, int column, int width) {
  std::vector<std::string> rows(1, std::string(static_cast<std::size_t>(width), ' '));
  auto put = [&](char c) {
    rows.back()[static_cast<std::size_t>(column)] = c;
    if (++column == width) {
      column = 0;
      rows.emplace_back(static_cast<std::size_t>(width), ' ');
    }
  };
  for (char c : text) {
    if (c != '\t') {
      put(c);
      continue;
    }
    const std::size_t row = rows.size();
    do {
      put(' ');
    } while (rows.size() == row && column % 8 != 0);
  }
  return rows;
}

class LayoutTest : public ::testing::Test {
 protected:
  // The fast-clock relay in a pane of `size`, then the shell's mark.
  // With `trapInterrupt`, the shell waits out a Ctrl+C that reaches the
  // relay and goes on.
  void Start(const Size& size, const std::vector<std::string>& args, bool trapInterrupt = false) {
    std::string command = std::string(trapInterrupt ? "trap 'true' INT; " : "") + "LC_ALL=C " +
                          ShellQuoted(FastClockBinaryPath());
    for (const std::string& a : args) command += " " + ShellQuoted(a);
    command += std::string("; printf ") + kShellMark + "; sleep 30";
    tmux_ = std::make_unique<TmuxSession>(command, size.width, size.height);
    ASSERT_TRUE(tmux_->started());
    ASSERT_TRUE(tmux_->WaitForText("Brindlewagoner, Version 1.6", kSeconds, 0));
  }

  // The row that shows the shell's mark once the relay has ended, or -1.
  int ShellMarkRow() {
    if (!tmux_->WaitForText(kShellMark, kSeconds)) return -1;
    const std::vector<std::string> rows = tmux_->Screen();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].find(kShellMark) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Row `row` of the pane padded to the width.
  std::string PaddedRow(int row, int width) {
    std::string text = tmux_->Row(row);
    text.resize(static_cast<std::size_t>(width), ' ');
    return text;
  }

  std::string ScreenText() {
    std::string text;
    int i = 0;
    for (const std::string& row : tmux_->Screen()) text += std::to_string(i++) + "|" + row + "\n";
    return text;
  }

  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(LayoutTest, AStatisticsReportLaysOutAsTheConsoleShowedIt) {
  std::vector<std::string> summaryAt80;
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    // Frames of 300 bytes for about 80 s of the fast clock: one report, then
    // the source closes and is silent after the reconnection, so only the
    // indicator at column 1 of row 14 moves on.
    FakeSource source;
    source.SetScriptFor(0, SourceScript::CloseAfter(40 * 300, 5, 300, 20));
    source.SetScript(SourceScript::Silent());
    FakeCaster caster;
    Start(size, {"-q", LoopbackAddress(source.port()), "-c",
                 LoopbackAddress(caster.port()) + ":MOUNT:pw", "-r", "0:1"});
    ASSERT_TRUE(source.WaitForConnections(2, kSeconds)) << ScreenText();
    ASSERT_TRUE(tmux_->WaitForText("wait on first packet from source", kSeconds, 25));

    // The cells from row 14 on, as one text, hold the report's figures.
    std::string cells;
    for (int row = kPacketRow; row < kPacketRow + 4; ++row) cells += PaddedRow(row, size.width);
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(
        cells, figures,
        std::regex("packet size :  ([0-9]+) +average data rate :  ([^ ]+) bytes/s +"
                   "average packet size :  ([^ ]+) bytes +average transmission interval :  "
                   "([^ ]+) s")))
        << ScreenText();
    const std::string printed =
        "\tpacket size :  " + figures.str(1) + "    " + "\taverage data rate :  " + figures.str(2) +
        " bytes/s        " + "\t\t\t\t\taverage packet size :  " + figures.str(3) +
        " bytes       " + "\t\t\t\t\taverage transmission interval :  " + figures.str(4) +
        " s      ";
    // After the glyph at column 1.
    const std::vector<std::string> expected =
        LayOut(printed, 2, std::min(size.width, kLayoutWidth));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::string shown = PaddedRow(kPacketRow + static_cast<int>(i), size.width);
      std::string want = expected[i];
      want.resize(static_cast<std::size_t>(size.width), ' ');
      if (i == 0) {
        shown.replace(0, 2, "  ");  // column 1 holds the turning glyph
        want.replace(0, 2, "  ");
      }
      EXPECT_EQ(want, shown) << "row " << kPacketRow + i << "\n" << ScreenText();
    }
    // The banner and the summary above it: the rows of 80 columns, the
    // ports and the time aside.
    std::vector<std::string> summary;
    for (int row = 0; row < kPacketRow; ++row) {
      summary.push_back(std::regex_replace(tmux_->Row(row), std::regex("[0-9]+"), "#"));
    }
    if (size.width == kLayoutWidth) summaryAt80 = summary;
    EXPECT_EQ(summaryAt80, summary) << ScreenText();
    tmux_.reset();
  }
}

// Both ends the operator meets: the give-up after the attempts ran out (then
// Return), and an interrupt (the signal Ctrl+C sends, to the relay alone, so
// that the shell goes on).
TEST_F(LayoutTest, AfterEveryEndTheShellGoesOnBelowTheScreen) {
  enum End { kGiveUp, kSignal, kCtrlC };
  for (End end : {kGiveUp, kSignal, kCtrlC}) {
    const bool interrupt = end != kGiveUp;
    for (const Size& size : kSizes) {
      SCOPED_TRACE(std::string(end == kGiveUp   ? "give-up "
                               : end == kSignal ? "signal "
                                                : "Ctrl+C ") +
                   std::to_string(size.width) + "x" + std::to_string(size.height));
      FakeSource source;
      source.SetScript(SourceScript::Stream(3, 0, 300, 100));
      FakeCaster caster;
      const int casterPort = interrupt ? caster.port() : UnusedPort();
      Start(size,
            {"-q", LoopbackAddress(source.port()), "-c", LoopbackAddress(casterPort) + ":MOUNT:pw",
             "-r", interrupt ? "0:1" : "2:1"},
            end == kCtrlC);
      if (interrupt) {
        ASSERT_TRUE(tmux_->WaitForText("packet size :  ", kSeconds, kPacketRow)) << ScreenText();
        const pid_t relay = tmux_->PaneChild(FastClockBinaryPath());
        ASSERT_GT(relay, 0);
        if (end == kCtrlC) {
          tmux_->SendKeys({"C-c"});
        } else {
          kill(relay, SIGINT);
        }
      } else {
        ASSERT_TRUE(tmux_->WaitForText("press enter", kSeconds)) << ScreenText();
        // Over the outcome of the source connection: no stale letter.
        EXPECT_EQ("ERROR : connection to caster failed after 2 attempt(s) in 1 s intervals",
                  tmux_->Row(kOutcomeRow))
            << ScreenText();
        tmux_->SendKeys({"Enter"});
      }
      EXPECT_GT(ShellMarkRow(), 28) << ScreenText();
      EXPECT_EQ(std::string::npos, ScreenText().find("^C")) << ScreenText();
      tmux_.reset();
    }
  }
}

}  // namespace
