// The relay of the real binary while its console output is stopped: Ctrl+S in
// a tmux pane, and a pipe on standard output that nobody reads. Forwarding
// goes on at the source's rate, a signal still ends the process at once, and
// once the output moves again it shows the current state, in whole units.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "tmux_session.h"

namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSeed = 11;
constexpr int kStallSecondsTerminal = 30;
constexpr int kStallSecondsPipe = 60;
constexpr double kEndBoundSeconds = 1.5 * kTimeBoundFactor;
const char kUserEnd[] = "program terminated by user";

// Whether `received` is one contiguous piece of the stream of `seed`.
bool IsSliceOfStream(const std::string& received) {
  if (received.size() < 64) return false;
  const std::string stream = StreamBytes(kSeed, 0, received.size() + 2000000);
  std::size_t at = stream.find(received.substr(0, 64));
  return at != std::string::npos && stream.compare(at, received.size(), received) == 0;
}

// Ten frames of 300 bytes a second, without end, or with `fast` a small frame
// every millisecond for the binary whose clock runs 100 times faster, which
// reads each at once (its 100-ms poll is 1 ms): its packet lines drive any
// output past the console's 64 KiB room within seconds.
class StalledOutputTest : public ::testing::Test {
 protected:
  void UseSource(bool fast) {
    source_.SetScript(fast ? SourceScript::Stream(kSeed, 0, 10, 1)
                           : SourceScript::Stream(kSeed, 0, 300, 100));
    binary_ = fast ? FastClockBinaryPath() : BinaryPath();
    protocolPath_ = dir_.File("protocol.txt");
  }

  Args RelayArgs() {
    return {"-q", LoopbackAddress(source_.port()),
            "-c", LoopbackAddress(caster_.port()) + ":MOUNT:pw",
            "-r", "0:1",
            "-p", protocolPath_};
  }

  // The caster gets bytes in every second of `seconds`.
  void ExpectForwardingEverySecond(int seconds) {
    std::size_t last = caster_.Record(0).receivedCount;
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::size_t now = caster_.Record(0).receivedCount;
      EXPECT_GT(now, last) << "nothing forwarded in second " << s;
      last = now;
    }
    EXPECT_TRUE(IsSliceOfStream(caster_.Received(0)));
  }

  // Signals the relay and expects its end within the bound, by the
  // interrupt, recorded last.
  void ExpectQuickEndOnSignal(pid_t pid, const std::function<bool()>& gone) {
    auto start = Clock::now();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    ASSERT_TRUE(WaitUntil(gone, 10.0));
    std::chrono::duration<double> took = Clock::now() - start;
    EXPECT_LT(took.count(), kEndBoundSeconds);
    std::string protocol = ReadWholeFile(protocolPath_);
    const std::string last = std::string("\t") + kUserEnd + "\r\n\r\n";
    EXPECT_EQ(protocol.size() - last.size(), protocol.rfind(last)) << protocol;
  }

  TempDir dir_;
  std::string binary_;
  std::string protocolPath_;
  FakeSource source_;
  FakeCaster caster_;
};

class StalledTerminalTest : public StalledOutputTest {
 protected:
  // The relay in a pane, after the shell's `before` and run with `after`
  // ("; " in the foreground, " & " in the background), until it relays.
  void StartInPane(bool fast, const std::string& before = "", const std::string& after = "; ") {
    UseSource(fast);
    std::string command = before + "LC_ALL=C " + ShellQuoted(binary_);
    for (const std::string& a : RelayArgs()) command += " " + ShellQuoted(a);
    tmux_ = std::make_unique<TmuxSession>(command + after + "sleep 30", 100, 40);
    ASSERT_TRUE(tmux_->started());
    ASSERT_TRUE(WaitUntil([&] { return FindRelay() > 0; }, 10.0));
    ASSERT_TRUE(caster_.WaitForReceived(0, 3000, 15.0));
  }

  pid_t FindRelay() { return relay_ = tmux_->PaneChild(binary_); }
  bool RelayGone() { return tmux_->PaneChild(binary_) != relay_; }

  std::unique_ptr<TmuxSession> tmux_;
  pid_t relay_ = -1;
};

// Past the room: output is dropped while the terminal is stopped, and once it
// goes on the screen is whole again: the summary as it was, packet text only
// on its rows, no torn escape sequence, the cursor where the model has it.
TEST_F(StalledTerminalTest, CtrlSHeldGoesOnForwardingAndCtrlQShowsTheCurrentState) {
  StartInPane(true);
  ASSERT_TRUE(tmux_->WaitForText("packet size :  ", 10.0, 14));
  const std::vector<std::string> before = tmux_->Screen();
  tmux_->SendKeys({"C-s"});
  ExpectForwardingEverySecond(kStallSecondsTerminal);
  tmux_->SendKeys({"C-q"});
  EXPECT_TRUE(tmux_->WaitForText("packet size :  ", 5.0, 14));
  const std::string row = tmux_->Row(14);
  EXPECT_TRUE(WaitUntil([&] { return tmux_->Row(14) != row; }, 5.0)) << "the indicator stands";
  EXPECT_TRUE(tmux_->WaitForText("caster connection successful after 1 attempt(s)", 5.0, 19));
  const std::vector<std::string> after = tmux_->Screen();
  ASSERT_GE(after.size(), 30u);
  for (int r = 0; r < 14; ++r) EXPECT_EQ(before[r], after[r]) << "row " << r;
  const std::regex torn("[0-9]+;[0-9]+H|\\[\\?25");
  for (int r = 0; r < 30; ++r) {
    EXPECT_FALSE(std::regex_search(after[r], torn)) << "row " << r << ": " << after[r];
    if (r < 14 || r > 16) {
      EXPECT_EQ(std::string::npos, after[r].find("packet size")) << "row " << r << ": " << after[r];
    }
  }
  EXPECT_EQ(0, tmux_->CursorFlag());
}

// Ctrl+S held while a flood drives the output past the room and the relay
// then changes its phase: the texts of the new phase were dropped, and once
// Ctrl+Q lets the terminal go on, the repaint shows them.
TEST_F(StalledTerminalTest, CtrlQShowsWhatWasDroppedWhileTheTerminalWasStopped) {
  source_.SetScriptFor(0,
                       SourceScript::Stream(kSeed, 40000000, 1000, 0, SourceScript::End::kClose));
  source_.SetScript(SourceScript::Silent());
  binary_ = BinaryPath();
  protocolPath_ = dir_.File("protocol.txt");
  std::string command = "LC_ALL=C " + ShellQuoted(binary_);
  for (const std::string& a : RelayArgs()) command += " " + ShellQuoted(a);
  tmux_ = std::make_unique<TmuxSession>("sleep 0.5; " + command + "; sleep 30", 100, 40);
  ASSERT_TRUE(tmux_->started());
  // Stopped before the relay writes its first packet line.
  tmux_->SendKeys({"C-s"});
  ASSERT_TRUE(WaitUntil([&] { return FindRelay() > 0; }, 10.0));
  // The flood, the loss, the 10-s pause, the new source connection.
  ASSERT_TRUE(source_.WaitForConnections(2, 60.0));
  tmux_->SendKeys({"C-q"});
  EXPECT_TRUE(tmux_->WaitForText("wait on first packet from source", 5.0, 25));
  EXPECT_TRUE(tmux_->WaitForText("source connection successful after 1 attempt(s)", 5.0, 19));
}

// A job in the background of a shell with job control, on a terminal that
// stops background output: the relay writes on, never stopped.
TEST_F(StalledTerminalTest, ABackgroundRunWithTostopIsNeverStopped) {
  StartInPane(false, "set -m; stty tostop; ", " & ");
  ExpectForwardingEverySecond(3);
  EXPECT_NE('T', ProcessState(relay_));
  kill(relay_, SIGTERM);
}

TEST_F(StalledTerminalTest, ASignalEndsTheRelayAtOnceWhileTheTerminalIsStopped) {
  StartInPane(true);
  ASSERT_TRUE(tmux_->WaitForText("packet size :  ", 10.0, 14));
  tmux_->SendKeys({"C-s"});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ExpectQuickEndOnSignal(relay_, [&] { return RelayGone(); });
}

// A relay of another user on root's terminal (a run through sudo -u), which
// it cannot open a description of its own for: stopped by Ctrl+S, a signal
// still ends it within the end's bound, and the terminal goes on, so the
// cursor shown at the end reaches it.
TEST_F(StalledTerminalTest, ASignalEndsARelayOfAnotherUserAtOnceAndTheTerminalGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as nobody";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  ASSERT_EQ(0, ::chown(dir_.path().c_str(), 65534, 65534));
  StartInPane(true, "setpriv --reuid=65534 --regid=65534 --clear-groups env ");
  ASSERT_TRUE(tmux_->WaitForText("packet size :  ", 10.0, 14));
  EXPECT_EQ(0, tmux_->CursorFlag());
  tmux_->SendKeys({"C-s"});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto start = Clock::now();
  ASSERT_EQ(0, kill(relay_, SIGTERM));
  ASSERT_TRUE(WaitUntil([&] { return RelayGone(); }, 10.0));
  std::chrono::duration<double> took = Clock::now() - start;
  EXPECT_LT(took.count(), 0.8 * kTimeBoundFactor);
  EXPECT_TRUE(WaitUntil([&] { return tmux_->CursorFlag() == 1; }, 5.0))
      << "the terminal did not go on";
}

// Standard output is a pipe of one page that the test reads only when it
// wants to.
class StalledPipeTest : public StalledOutputTest {
 protected:
  void Start(bool fast) {
    UseSource(fast);
    ASSERT_EQ(0, ::pipe2(pipe_, O_CLOEXEC));
    ASSERT_GT(::fcntl(pipe_[0], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(0, ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK));
    pid_ = SpawnWithOutput(binary_, RelayArgs(), {"LC_ALL=C"}, pipe_[1]);
    ASSERT_GT(pid_, 0);
    ::close(pipe_[1]);
    ASSERT_TRUE(caster_.WaitForReceived(0, 3000, 15.0));
  }
  void TearDown() override {
    if (pid_ > 0 && !Reaped()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }

  bool Reaped() {
    if (!reaped_) reaped_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }

  // What the pipe gets in `seconds` of continuous reading.
  std::string ReadFor(double seconds) {
    std::string text;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      char chunk[65536];
      ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
      if (n == 0) break;
      if (n > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return text;
  }

  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The indicator glyphs of the C locale, in the order they turn.
int GlyphIndex(char c) {
  static const std::string kGlyphs = "^>v<";
  std::size_t at = kGlyphs.find(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Past the room: what the pipe gets is whole units in order, with the units
// dropped while it was full missing in one piece.
TEST_F(StalledPipeTest, AnUnreadPipeCostsNoForwardingAndDeliversWholeUnitsInOrderLater) {
  Start(true);
  ExpectForwardingEverySecond(kStallSecondsPipe);
  const std::string out = ReadFor(3.0);

  // From the relay phase on, the pipe holds packet lines and poll steps only,
  // each whole, and the indicator turns one step at a time: nothing cut,
  // nothing lost in between, nothing out of order.
  const std::string relaying = "caster connection successful after 1 attempt(s)\n\n";
  std::size_t pos = out.find(relaying);
  ASSERT_NE(std::string::npos, pos) << out.substr(0, 2000);
  const std::string blanked = kBlankedStatusArea;
  pos = out.find(blanked, pos + relaying.size());  // the status area blanked
  ASSERT_NE(std::string::npos, pos);
  pos += blanked.size() - 2;
  const std::regex unit(
      "[\\^>v<](\\tpacket size :  [0-9]+    )?"
      "(\\taverage data rate :  [0-9.e+]+ bytes/s {8}\\t{5}average packet size :  [0-9.e+]+ "
      "bytes {7}\\t{5}average transmission interval :  [0-9.e+-]+ s {6}\\n)?");
  int previous = -1;
  int units = 0;
  int gaps = 0;
  for (std::size_t i = pos + 2; i < out.size();) {
    std::smatch m;
    std::string rest = out.substr(i, 256);
    ASSERT_TRUE(std::regex_search(rest, m, unit, std::regex_constants::match_continuous))
        << "torn output at byte " << i << ": " << rest;
    int index = GlyphIndex(rest[0]);
    if (previous >= 0 && (previous + 1) % 4 != index) ++gaps;
    previous = index;
    i += static_cast<std::size_t>(m.length(0));
    ++units;
  }
  EXPECT_GT(units, 10 * kStallSecondsPipe / 2);
  // The indicator's order breaks once a quarter of the time by chance at the
  // one drop; more breaks are units let through while others were dropped.
  EXPECT_LE(gaps, 1) << "units dropped apart";
}

TEST_F(StalledPipeTest, ASignalEndsTheRelayAtOnceWhileThePipeIsFull) {
  Start(true);
  // The pipe is full (within the 512 bytes of the longest unit that the
  // relay writes on a pipe), and then the relay forwards 8000 frames of 10
  // bytes, each read with a packet line of more than 20 bytes: more than the
  // room.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int unread = 0;
        return ::ioctl(pipe_[0], FIONREAD, &unread) == 0 && unread >= 4096 - 512;
      },
      15.0));
  const std::size_t full = caster_.Record(0).receivedCount;
  ASSERT_TRUE(caster_.WaitForReceived(0, full + 80000, 30.0));
  ExpectQuickEndOnSignal(pid_, [&] { return Reaped(); });
  // What the pipe kept is whole units: the last one ends a packet line or is
  // an indicator step.
  const std::string out = ReadFor(0.5);
  EXPECT_TRUE(std::regex_search(out, std::regex("(packet size :  [0-9]+    |[ \\^>v<][\\^>v<])$")))
      << out.substr(out.size() > 100 ? out.size() - 100 : 0);
}

// Standard output a regular file on a file system that blocks every write
// (an ext4 image frozen with fsfreeze): forwarding goes on, and a signal
// shuts both links down at once although a write is stuck; the process ends
// once the file system is thawed. Needs root and loop devices.
class FrozenFileSystemTest : public StalledOutputTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and freeze a file system";
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    base_ = std::string(cwd) + "/console-frozen-" + std::to_string(::getpid());
    image_ = base_ + ".img";
    mountPoint_ = base_ + ".mnt";
    if (!Shell("truncate -s 16M " + ShellQuoted(image_) + " && mkfs.ext4 -q -F " +
               ShellQuoted(image_) + " && mkdir -p " + ShellQuoted(mountPoint_) +
               " && mount -o loop " + ShellQuoted(image_) + " " + ShellQuoted(mountPoint_))) {
      GTEST_SKIP() << "no loop-mounted ext4 here (mkfs.ext4, loop devices, mount)";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      Shell("fsfreeze -u " + ShellQuoted(mountPoint_) + " 2>/dev/null");
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      Shell("umount " + ShellQuoted(mountPoint_));
    }
    if (!base_.empty()) Shell("rm -rf " + ShellQuoted(image_) + " " + ShellQuoted(mountPoint_));
  }

  static bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string base_;
  std::string image_;
  std::string mountPoint_;
  bool mounted_ = false;
  pid_t pid_ = -1;
};

TEST_F(FrozenFileSystemTest, AFrozenFileOnStandardOutputCostsNoForwarding) {
  UseSource(false);
  const std::string outPath = mountPoint_ + "/out.txt";
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  pid_ = SpawnWithOutput(binary_,
                         {"-q", LoopbackAddress(source_.port()), "-c",
                          LoopbackAddress(caster_.port()) + ":MOUNT:pw", "-r", "0:1"},
                         {"LC_ALL=C"}, out);
  ::close(out);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(caster_.WaitForReceived(0, 3000, 15.0));
  ASSERT_TRUE(Shell("fsfreeze -f " + ShellQuoted(mountPoint_)));
  ExpectForwardingEverySecond(15);

  // The links are shut down at once; the end waits for the thaw.
  ASSERT_EQ(0, kill(pid_, SIGTERM));
  EXPECT_TRUE(caster_.WaitForRecord(
      0, [](const auto& c) { return c.peerClosed; }, kEndBoundSeconds));
  ASSERT_TRUE(Shell("fsfreeze -u " + ShellQuoted(mountPoint_)));
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10.0));
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = ReadWholeFile(outPath);
  EXPECT_EQ(0u, text.find("Brindlewagoner, Version 1.6\n")) << text.substr(0, 200);
}

}  // namespace
