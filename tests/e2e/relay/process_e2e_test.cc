// The relay as shells, service managers and debuggers treat a long-running
// process: signals the caller ignored before it started, and what a core dump
// of the running relay would hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"

namespace {

using Args = std::vector<std::string>;

constexpr double kDeadlineSeconds = 30.0;
const char kPassword[] = "pw-Secret-4417";
const char kUserEnd[] = "program terminated by user";

Args RelayArgs(int sourcePort, int casterPort, const std::string& protocolPath) {
  return {"-q", "127.0.0.1:" + std::to_string(sourcePort),
          "-c", "127.0.0.1:" + std::to_string(casterPort) + ":MOUNT:" + kPassword,
          "-r", "0:1",
          "-p", protocolPath};
}

struct IgnoreCase {
  const char* name;
  bool nohup;                       // started through nohup
  std::vector<int> ignoredAtStart;  // besides what nohup ignores
  int signalNumber;
  int exitCode;  // -1: goes on relaying
};

TEST(IgnoredSignalsE2E, ASignalIgnoredAtStartStaysIgnoredAndAnyOtherEndsTheRelayAsBefore) {
  const IgnoreCase cases[] = {
      {"nohup, then SIGHUP", true, {}, SIGHUP, -1},
      {"SIGINT and SIGQUIT ignored (a background job), then SIGINT",
       false,
       {SIGINT, SIGQUIT},
       SIGINT,
       -1},
      {"SIGINT and SIGQUIT ignored, then SIGQUIT", false, {SIGINT, SIGQUIT}, SIGQUIT, -1},
      {"SIGUSR1 ignored, then SIGUSR1", false, {SIGUSR1}, SIGUSR1, -1},
      {"SIGHUP", false, {}, SIGHUP, 0},
      {"SIGINT", false, {}, SIGINT, 0},
      {"nohup, then SIGINT", true, {}, SIGINT, 0},
      {"SIGINT ignored, then SIGHUP", false, {SIGINT}, SIGHUP, 0},
      {"SIGUSR1", false, {}, SIGUSR1, 128 + SIGUSR1},
  };
  struct Run {
    const IgnoreCase* c;
    FakeSource source;
    FakeCaster caster;
    TempDir dir;
    std::unique_ptr<ChildProcess> child;
    std::size_t before = 0;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const IgnoreCase& c : cases) {
    auto run = std::make_unique<Run>();
    run->c = &c;
    run->source.SetScript(SourceScript::Stream(3, 0, 1000, 5));
    ChildProcess::Options options;
    options.ignoredSignals = c.ignoredAtStart;
    Args args = RelayArgs(run->source.port(), run->caster.port(), run->dir.File("protocol.txt"));
    if (c.nohup) {
      args.insert(args.begin(), BinaryPath());
      run->child = std::make_unique<ChildProcess>("nohup", args, options);
    } else {
      run->child = std::make_unique<ChildProcess>(BinaryPath(), args, options);
    }
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run->c->name);
    ASSERT_TRUE(run->caster.WaitForReceived(0, 5000, kDeadlineSeconds)) << run->child->Output();
    run->before = run->caster.TotalReceived();
    run->child->Signal(run->c->signalNumber);
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run->c->name);
    ChildProcess& child = *run->child;
    const std::string protocol = run->dir.File("protocol.txt");
    int code = -1;
    if (run->c->exitCode >= 0) {
      ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
      EXPECT_EQ(run->c->exitCode, code);
      if (code == 0) {
        EXPECT_NE(std::string::npos, ReadWholeFile(protocol).find(kUserEnd));
      }
      continue;
    }
    // Well after the signal, the same links go on relaying.
    ASSERT_TRUE(run->caster.WaitForReceived(0, run->before + 50000, kDeadlineSeconds))
        << child.Output();
    EXPECT_TRUE(child.Running());
    EXPECT_EQ(1, run->caster.ConnectionCount());
    EXPECT_EQ(std::string::npos, ReadWholeFile(protocol).find(kUserEnd));
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
    EXPECT_EQ(0, code);
    EXPECT_NE(std::string::npos, ReadWholeFile(protocol).find(kUserEnd));
  }
}

}  // namespace
