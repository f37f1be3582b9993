// The real binary with standard output on a pipe that JOURNAL_STREAM names, as
// under a systemd unit that sends it to the journal: one line per message with
// its priority, and nothing of the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"

namespace {

const char kPassword[] = "pw-Journal-5521";

// Runs the fast-clock relay with standard output into a pipe; `journal`
// names that pipe in JOURNAL_STREAM, or another stream. Reads until the
// relay has ended after `end` holds, then returns all it wrote.
class JournalRun {
 public:
  JournalRun(const std::vector<std::string>& args, bool journal) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    struct stat status;
    ::fstat(journal ? pipe_[1] : STDIN_FILENO, &status);
    const std::string stream =
        "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    pid_ = SpawnWithOutput(FastClockBinaryPath(), args, {"LC_ALL=C", stream}, pipe_[1]);
    ::close(pipe_[1]);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  }
  ~JournalRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(pipe_[0]);
  }

  bool WaitFor(const std::string& needle, double seconds) {
    return WaitUntil([&] { return Read().find(needle) != std::string::npos; }, seconds);
  }
  // Interrupts the relay and returns everything it wrote.
  std::string Interrupt() {
    kill(pid_, SIGINT);
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10.0);
    if (ended) pid_ = -1;
    WaitUntil([&] { return ReadOnce() == 0; }, 5.0);
    return out_;
  }
  const std::string& Read() {
    ReadOnce();
    return out_;
  }

 private:
  ssize_t ReadOnce() {
    char chunk[65536];
    ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
    if (n > 0) out_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }

  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::string out_;
};

// The lines a run of source loss, a refused login of two lines and an
// interrupt may give, each a whole line with its prefix.
const std::vector<std::string> kAllowedLines = {
    "<6>Brindlewagoner, Version 1\\.6: source 127\\.0\\.0\\.1:[0-9]+, caster "
    "127\\.0\\.0\\.1:[0-9]+, "
    "mountpoint MOUNT, password yes, attempts 0 in 1 s intervals, protocol no",
    "<6>running since : [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}",
    "<6>connect to source \\.\\.\\.",
    "<6>source connection successful after 1 attempt\\(s\\)",
    "<6>wait on first packet from source",
    "<6>connect to caster \\.\\.\\.",
    "<6>caster connection successful after 1 attempt\\(s\\)",
    "<4>ERROR - Bad Password",
    "<4>mountpoint \\\\x1b\\[2J taken",
    "<3>ERROR : source connection lost, try to reconnect",
    "<6>average data rate : [^ ]+ bytes/s, average packet size : [^ ]+ bytes, "
    "average transmission interval : [^ ]+ s",
    "<6>program terminated by user",
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(JournalTest, EveryLineIsOneOfTheMessagesWithItsPriority) {
  FakeSource source;
  source.SetScriptFor(0, SourceScript::CloseAfter(30000, 1, 1000, 20));
  source.SetScript(SourceScript::Stream(2, 0, 500, 20));
  FakeCaster caster;
  caster.SetScriptFor(0,
                      CasterScript::Reply("ERROR - Bad Password\r\nmountpoint \x1b[2J taken\r\n"));
  JournalRun run({"-q", LoopbackAddress(source.port()), "-c",
                  LoopbackAddress(caster.port()) + ":MOUNT:" + kPassword, "-r", "0:1"},
                 true);
  ASSERT_TRUE(run.WaitFor("<3>ERROR : source connection lost, try to reconnect\n", 60.0))
      << run.Read();
  ASSERT_TRUE(source.WaitForConnections(2, 30.0));
  ASSERT_TRUE(caster.WaitForReceived(caster.ConnectionCount() - 1, 1000, 30.0));
  const std::string out = run.Interrupt();

  EXPECT_EQ(std::string::npos, out.find('\x1b'));
  EXPECT_EQ(std::string::npos, out.find(kPassword));
  const std::vector<std::string> lines = Lines(out);
  for (const std::string& line : lines) {
    bool allowed = false;
    for (const std::string& pattern : kAllowedLines)
      allowed |= std::regex_match(line, std::regex(pattern));
    EXPECT_TRUE(allowed) << "unexpected journal line: " << line;
  }
  // The refusal in order, and the end last.
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  EXPECT_NE(std::string::npos, joined.find("<6>caster connection successful after 1 attempt(s)\n"
                                           "<4>ERROR - Bad Password\n<4>mountpoint \\x1b[2J taken\n"
                                           "<6>connect to caster ...\n"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("<6>program terminated by user", lines.back());
}

TEST(JournalTest, AnotherStreamInJournalStreamChangesNothing) {
  FakeSource source;
  source.SetScript(SourceScript::Silent());
  FakeCaster caster;
  JournalRun run({"-q", LoopbackAddress(source.port()), "-c",
                  LoopbackAddress(caster.port()) + ":MOUNT", "-r", "0:1"},
                 false);
  ASSERT_TRUE(run.WaitFor("wait on first packet from source\n", 30.0)) << run.Read();
  const std::string out = run.Interrupt();
  EXPECT_EQ(0u, out.find("Brindlewagoner, Version 1.6\nsource :\n\tIP :\t127.0.0.1\n"));
  EXPECT_NE(std::string::npos,
            out.find(std::string(kBlankedStatusArea) + "connect to source ...\n"));
  EXPECT_EQ(std::string::npos, out.find("<6>"));
}

// Standard error as the journal's stream: the one message written there, when
// no socket can be made (the relay's descriptor limit lowered to the three it
// holds), ends with a line feed.
TEST(JournalTest, TheMessageOnStandardErrorIsALineForTheJournal) {
#ifdef BRINDLEWAGONER_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own for its reports";
#endif
  const std::string message = "ERROR: CreateSocket TCPSocket.";
  for (bool journal : {true, false}) {
    const std::string stream =
        journal ? "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); " : "";
    ChildProcess child("/bin/sh", {"-c", stream + "exec " + ShellQuoted(BinaryPath()) + " -q " +
                                             LoopbackAddress(UnusedPort()) + " -c " +
                                             LoopbackAddress(UnusedPort()) + ":MOUNT -r 0:1"});
    ASSERT_TRUE(child.WaitForOutput("connect to source ...\n", 30.0)) << child.ErrorOutput();
    const rlimit three = {3, 3};
    ASSERT_EQ(0, prlimit(child.pid(), RLIMIT_NOFILE, &three, nullptr));
    const std::string twice = journal ? message + "\n" + message + "\n" : message + message;
    EXPECT_TRUE(child.WaitForErrorOutput(twice, 30.0)) << child.ErrorOutput();
    child.Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(child.WaitForExit(30.0, &code));
  }
}

}  // namespace
