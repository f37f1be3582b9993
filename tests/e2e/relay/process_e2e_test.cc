// The relay as shells, service managers and debuggers treat a long-running
// process: signals the caller ignored before it started, bounded waits of a
// process that is stopped and continued, and what a core dump of the running
// relay would hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "full_listener.h"
#include "relay_runs.h"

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
  struct Run : RelayRun {
    const IgnoreCase* c = nullptr;
    std::size_t before = 0;
  };
  auto runs = StartRelayRuns<Run>(cases, [](const IgnoreCase& c, Run& run) {
    run.c = &c;
    run.source.SetScript(SourceScript::Stream(3, 0, 1000, 5));
    ChildProcess::Options options;
    options.ignoredSignals = c.ignoredAtStart;
    Args args = RelayArgs(run.source.port(), run.caster.port(), run.dir.File("protocol.txt"));
    if (c.nohup) {
      args.insert(args.begin(), BinaryPath());
      run.child = std::make_unique<ChildProcess>("nohup", args, options);
    } else {
      run.child = std::make_unique<ChildProcess>(BinaryPath(), args, options);
    }
  });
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

// Stops and continues a process again and again, as job control or a
// debugger may, until destroyed (at most `kPairs` times); leaves it running.
class StopsAndContinues {
 public:
  static constexpr int kPairs = 100;  // 4 s
  explicit StopsAndContinues(pid_t pid)
      : thread_([this, pid] {
          for (int i = 0; i < kPairs && !done_; ++i) {
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }),
        pid_(pid) {}
  ~StopsAndContinues() {
    done_ = true;
    thread_.join();
    kill(pid_, SIGCONT);
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
  pid_t pid_;
};

std::string Tail(const std::string& text) {
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// On the fast clock the bound of the login reply (20 s) is 0.2 s, that of a
// connect (21 s) 0.21 s and that of a block sent to the caster (20 s) 0.2 s;
// each must hold while the process is stopped and continued every 40 ms, for
// 4 s in all.
TEST(BoundsE2E, EveryBoundedWaitEndsInItsTimeAlthoughTheProcessIsStoppedAndContinued) {
  const double kWithinSeconds = 1.5 * kTimeBoundFactor;
  struct Case {
    const char* name;
    // The relay's arguments for the run's peers.
    std::function<Args(FakeSource&, FakeCaster&, FullListener&)> args;
    CasterScript caster;
    // True once the wait has begun, and once it has ended.
    std::function<bool(ChildProcess&, FakeCaster&)> begun;
    std::function<bool(ChildProcess&, FakeCaster&)> ended;
  };
  auto standard = [](FakeSource& source, FakeCaster& caster, FullListener&) {
    return Args{"-q", "127.0.0.1:" + std::to_string(source.port()),
                "-c", "127.0.0.1:" + std::to_string(caster.port()) + ":MOUNT:pw",
                "-r", "0:1"};
  };
  const Case cases[] = {
      {"the login reply", standard, CasterScript::Silent(),
       [](ChildProcess&, FakeCaster& caster) { return !caster.Request(0).empty(); },
       [](ChildProcess&, FakeCaster& caster) { return caster.ConnectionCount() >= 2; }},
      {"a connect to a host that drops SYNs",
       [](FakeSource& source, FakeCaster&, FullListener& silent) {
         return Args{"-q", "127.0.0.1:" + std::to_string(source.port()),
                     "-c", "127.0.0.1:" + std::to_string(silent.port()) + ":MOUNT:pw",
                     "-r", "1:1"};
       },
       CasterScript::Accept(),
       [](ChildProcess& child, FakeCaster&) {
         return child.Output().find("connect to caster ...\n") != std::string::npos;
       },
       [](ChildProcess& child, FakeCaster&) {
         return child.Output().find("connection to caster failed") != std::string::npos;
       }},
      {"a send to a caster that reads nothing", standard, CasterScript::AcceptThenStopReading(),
       [](ChildProcess& child, FakeCaster& caster) {
         return caster.TotalReceived() > 0 && WaitsToSend(child.pid());
       },
       [](ChildProcess& child, FakeCaster&) {
         return child.Output().find("ERROR : caster connection lost") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    // As fast as it goes: a caster that reads nothing soon holds up a send.
    source.SetScript(SourceScript::Stream(5, 0, 10000, 0));
    FakeCaster caster(0, 4096);
    caster.SetScriptFor(0, c.caster);
    FullListener silent;
    ASSERT_TRUE(source.bound() && caster.bound() && silent.ready());
    ChildProcess child(FastClockBinaryPath(), c.args(source, caster, silent));
    ASSERT_TRUE(WaitUntil([&] { return c.begun(child, caster); }, kDeadlineSeconds))
        << Tail(child.Output());
    const auto begun = std::chrono::steady_clock::now();
    double took = 0;
    {
      StopsAndContinues stops(child.pid());
      EXPECT_TRUE(WaitUntil([&] { return c.ended(child, caster); }, 2 * kWithinSeconds))
          << Tail(child.Output());
      took = SecondsSince(begun);
    }
    EXPECT_LT(took, kWithinSeconds);
  }
}

// One mapping of /proc/PID/smaps.
struct Mapping {
  unsigned long start = 0;
  unsigned long end = 0;
  std::string perms;
  std::string name;
  bool dontDump = false;  // "dd" in VmFlags: a core dump leaves it out
};

std::vector<Mapping> ReadMappings(pid_t pid) {
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "VmFlags:") {
      std::string flag;
      while (!mappings.empty() && fields >> flag) mappings.back().dontDump |= flag == "dd";
      continue;
    }
    const std::size_t dash = first.find('-');
    if (dash == std::string::npos || first.back() == ':') continue;
    Mapping m;
    m.start = std::stoul(first.substr(0, dash), nullptr, 16);
    m.end = std::stoul(first.substr(dash + 1), nullptr, 16);
    std::string offset, device, inode;
    fields >> m.perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, m.name);
    mappings.push_back(m);
  }
  return mappings;
}

// The mappings of `pid` whose memory holds `needle`, each as its address
// range and name, split by whether a core dump would take them.
void FindInMemory(pid_t pid, const std::string& needle, std::vector<std::string>* dumped,
                  std::vector<std::string>* notDumped) {
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0) << strerror(errno);
  constexpr std::size_t kChunk = 1 << 20;
  std::string chunk;
  for (const Mapping& m : ReadMappings(pid)) {
    if (m.perms.empty() || m.perms[0] != 'r' || m.name == "[vvar]" || m.name == "[vsyscall]" ||
        m.name == "[vvar_vclock]") {
      continue;
    }
    bool found = false;
    std::string carry;
    for (unsigned long at = m.start; at < m.end && !found; at += kChunk) {
      const std::size_t want = std::min<unsigned long>(kChunk, m.end - at);
      chunk.resize(want);
      const ssize_t n = pread(mem, &chunk[0], want, static_cast<off_t>(at));
      if (n <= 0) break;
      chunk.resize(static_cast<std::size_t>(n));
      found = (carry + chunk).find(needle) != std::string::npos;
      carry = chunk.size() >= needle.size() ? chunk.substr(chunk.size() - needle.size()) : chunk;
    }
    if (!found) continue;
    std::ostringstream where;
    where << std::hex << m.start << "-" << m.end << " " << m.perms << " " << m.name;
    (m.dontDump ? notDumped : dumped)->push_back(where.str());
  }
  close(mem);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What a core dump of the running relay would take (every readable mapping
// without "dd", a superset of what the kernel writes) holds no copy of the
// password, nor of the login request composed from it; the pages that hold
// them are marked to be left out, and the rest stays in.
TEST(CoreDumpE2E, NoMemoryADumpTakesHoldsThePasswordWhileLoggingInOrRelaying) {
#ifdef BRINDLEWAGONER_SANITIZED
  // A sanitizer's runtime maps terabytes of its own and turns cores off.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  struct Case {
    const char* name;
    std::string password;
    CasterScript caster;
    bool relaying;  // else waiting for the reply to the login (20 s)
  } cases[] = {
      {"relaying, a short password", "pw-Secret-4417", CasterScript::Accept(), true},
      {"waiting for the login reply, a long password",
       "a-much-longer-Password:with:colons-0123456789", CasterScript::Silent(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.SetScript(SourceScript::Stream(9, 0, 1000, 5));
    FakeCaster caster;
    caster.SetScriptFor(0, c.caster);
    ChildProcess child(
        BinaryPath(),
        {"-q", "127.0.0.1:" + std::to_string(source.port()), "-c",
         "127.0.0.1:" + std::to_string(caster.port()) + ":MOUNT:" + c.password, "-r", "0:1"});
    if (c.relaying) {
      ASSERT_TRUE(caster.WaitForReceived(0, 20000, kDeadlineSeconds)) << Tail(child.Output());
    } else {
      ASSERT_TRUE(caster.WaitForRequest(0, kDeadlineSeconds)) << Tail(child.Output());
      ASSERT_NE(std::string::npos, caster.Request(0).find(c.password));
    }
    std::vector<std::string> dumped;
    std::vector<std::string> notDumped;
    FindInMemory(child.pid(), c.password, &dumped, &notDumped);
    // Still in the state the case names.
    EXPECT_EQ(1, caster.ConnectionCount());
    EXPECT_TRUE(dumped.empty()) << "a core dump would hold the password:\n" << JoinLines(dumped);
    EXPECT_FALSE(notDumped.empty()) << "the password is nowhere: the scan is wrong";
    for (const Mapping& m : ReadMappings(child.pid())) {
      if (m.name == "[stack]" || m.name == "[heap]") {
        EXPECT_FALSE(m.dontDump) << m.name;
      }
    }
  }
}

// A real core dump, where the system writes it beside the process (a plain
// core_pattern such as "core", this machine's own setting, read and never
// changed): the relay ended by SIGABRT while relaying leaves a core that holds
// the configuration but not the password.
TEST(CoreDumpE2E, ACoreOfARelayEndedByADumpingSignalHoldsEverythingButThePassword) {
  std::string pattern = ReadWholeFile("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "cores are not written beside the process here: core_pattern " << pattern;
  }
  TempDir dir;
  FakeSource source;
  source.SetScript(SourceScript::Stream(9, 0, 1000, 5));
  FakeCaster caster;
  const std::string password = "core-Secret-5309:x";
  // In the directory, with cores allowed: as a shell's "ulimit -c unlimited".
  ChildProcess child(
      "sh",
      {"-c", "cd \"$0\" && { ulimit -c unlimited || true; } && exec \"$@\"", dir.path(),
       BinaryPath(), "-q", "127.0.0.1:" + std::to_string(source.port()), "-c",
       "127.0.0.1:" + std::to_string(caster.port()) + ":CORE-MOUNT:" + password, "-r", "0:1"});
  ASSERT_TRUE(caster.WaitForReceived(0, 20000, kDeadlineSeconds)) << Tail(child.Output());
  child.Signal(SIGABRT);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(128 + SIGABRT, code);
  std::string core;
  for (const std::string& name : {pattern, pattern + "." + std::to_string(child.pid())}) {
    if (name.find('%') == std::string::npos) core = ReadWholeFile(dir.File(name));
    if (!core.empty()) {
      unlink(dir.File(name).c_str());
      break;
    }
  }
  if (core.empty()) GTEST_SKIP() << "no core was written (a limit, or a sanitizer's runtime)";
  EXPECT_EQ(std::string::npos, core.find(password)) << "the core holds the password";
  EXPECT_EQ(std::string::npos, core.find("core-Secret")) << "the core holds the password";
  // The rest is there, the configuration for one.
  EXPECT_NE(std::string::npos, core.find("CORE-MOUNT"));
}

}  // namespace
