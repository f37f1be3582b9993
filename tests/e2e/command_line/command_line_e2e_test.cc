// The command line of the real binary, through pipes: the error block and the
// wait for one byte, the help screen, the start-up summary and the protocol
// file header. Valid runs point the source at a port of 127.0.0.1 where
// nothing listens, so no link is ever made; the child is killed once the
// start-up output has been checked.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "help_screen.h"

namespace {

using Args = std::vector<std::string>;

constexpr double kDeadlineSeconds = 10.0;
// How long a child waiting for Return is watched for an exit that must not come.
constexpr double kStillWaitingSeconds = 0.3;

const char kTimestamp[] =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [0-9]{4}";

std::string ErrorBlock(const std::string& message) {
  return "\nERROR :\t" + message + "\npress Return\n";
}

// A port in the accepted range that nothing listens on.
int RefusingPort() {
  for (int tries = 0; tries < 100; ++tries) {
    int port = UnusedPort();
    if (port >= 23 && port <= 65000) return port;
  }
  return -1;
}

constexpr uid_t kNobody = 65534;

// A process of user nobody that opens `path` for reading only and holds a
// read lock on the whole file (`ofd`: of its open file description, else a
// POSIX lock of the process) until it is killed. Its pid, or -1 when it
// could not take the lock.
pid_t HoldReadLockAsNobody(const std::string& path, bool ofd) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char result = '0';
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fd >= 0 && ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0) result = '1';
    }
    (void)!::write(ready[1], &result, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char result = '0';
  const bool read = pid > 0 && ::read(ready[0], &result, 1) == 1;
  ::close(ready[0]);
  if (pid > 0 && (!read || result != '1')) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Kills and reaps such a process when it goes out of scope.
struct HolderGuard {
  ~HolderGuard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

// Whether a writer has opened the FIFO that `reader` reads since the reader
// opened it (and closed it again): then poll reports a hang-up.
bool AWriterCameAndWent(int reader) {
  pollfd fd = {reader, POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP) != 0;
}

// Waits for the error block, checks that the child still waits for Return,
// gives it one byte and expects exit status `status` with exactly `expected`
// on standard output.
void ExpectWaitThenExit(ChildProcess& child, const std::string& expected, const std::string& what,
                        int status) {
  ASSERT_TRUE(child.WaitForOutput("press Return\n", kDeadlineSeconds)) << what << "\n"
                                                                       << child.Output();
  EXPECT_TRUE(child.Running()) << what;
  child.SendInput("\n");
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code)) << what;
  EXPECT_EQ(status, code) << what;
  EXPECT_EQ(expected, child.Output()) << what;
  EXPECT_EQ("", child.ErrorOutput()) << what;
}

// Whether process `pid` is blocked reading standard input: the wait for
// Return.
bool ReadsStandardInput(pid_t pid) {
  return InSystemCall(pid, SYS_read, "0x0");
}

const Args kSource = {"-q", "127.0.0.1:2101"};
const Args kCaster = {"-c", "127.0.0.1:2102:MP:pw"};
const Args kRetry = {"-r", "3:7"};

Args Join(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(CommandLineE2eTest, EveryMessageEndsWithTheErrorBlockAndStatusZero) {
  // Names with a blank are refused by the resolver before any query is sent.
  const std::string host254(254, 'h');
  const std::string text100(100, 'x');
  struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"-Q"}, "invalid program arguments"},
      {{"-q"}, "invalid program arguments"},
      {{"-h", "x"}, "invalid arguments - missing source host"},
      {Join({kCaster, kRetry}), "invalid arguments - missing source host"},
      {Join({{"extra"}, kSource, kCaster, kRetry}), "invalid arguments - missing source host"},
      {Join({kSource, kRetry}), "invalid arguments - missing caster host"},
      {Join({kSource, kCaster, kRetry, {"-c"}}), "invalid arguments - missing caster host"},
      {Join({kSource, kCaster}), "invalid arguments - missing attempts/time"},
      {Join({kSource, kCaster, kRetry, {"-p"}}), "invalid arguments - missing protocol file name"},
      {Join({kSource, kCaster, kRetry, {"-i"}}), "invalid arguments - missing disconnect time"},
      {Join({{"-q", "127.0.0.1"}, kCaster, kRetry}), "invalid source IP/Port parameter"},
      {Join({{"-q", "127.0.0.1:22"}, kCaster, kRetry}), "invalid source Port"},
      {Join({{"-q", "127.0.0.1:4294967319"}, kCaster, kRetry}), "invalid source Port"},
      {Join({{"-q", "no such host:2101"}, kCaster, kRetry}), "invalid source IP parameter"},
      {Join({{"-q", host254 + ":2101"}, kCaster, kRetry}), "invalid source IP parameter"},
      {Join({kSource, {"-c", "127.0.0.1:2102"}, kRetry}),
       "invalid caster IP/Port/Mountpoint parameter"},
      {Join({kSource, {"-c", "no such host::MP"}, kRetry}), "invalid caster Port"},
      {Join({kSource, {"-c", "no such host:2102:MP"}, kRetry}), "invalid caster IP parameter"},
      {Join({kSource, {"-c", "127.0.0.1:2102:" + text100}, kRetry}),
       "invalid caster Mountpoint - at most 99 characters"},
      {Join({kSource, {"-c", "127.0.0.1:2102:MP:" + text100}, kRetry}),
       "invalid caster Password - at most 99 characters"},
      {Join({kSource, kCaster, {"-r", "3"}}), "invalid Attempts/Time parameter"},
      {Join({kSource, kCaster, {"-r", ":7"}}), "invalid Attempts parameter"},
      {Join({kSource, kCaster, {"-r", "3:0"}}), "invalid Time parameter"},
      {Join({kSource, kCaster, kRetry, {"-i", "-30"}}), "invalid disconnect parameter"},
      {Join({kSource, kCaster, kRetry, {"-i", "121"}}),
       "invalid disconnect parameter - must be between 10 and 120"},
      // The first fault in pass order, wherever it stands.
      {Join({{"-i", "9", "-r", "x", "-c", "bad"}, {"-q", "127.0.0.1:1"}}), "invalid source Port"},
  };
  for (const auto& c : cases) {
    ChildProcess child(BinaryPath(), c.args);
    // A name that did not resolve may resolve at a later run; every other
    // fault is there at every run.
    bool lookup = false;
    for (const std::string& arg : c.args) lookup = lookup || arg.rfind("no such host:2", 0) == 0;
    ExpectWaitThenExit(child, ErrorBlock(c.message), ::testing::PrintToString(c.args),
                       lookup ? kStatusMayRecover : kStatusBadConfiguration);
  }
}

// Every error end of a command line that holds a valid "-c" waits for Return
// with no password byte left in the argument vector, whatever the fault and
// wherever it stands; not even a NUL byte for each shows its length.
TEST(CommandLineE2eTest, NoPasswordInTheArgumentVectorDuringTheWaitForReturn) {
  const std::string caster = "127.0.0.1:2101:MP:s3cr:et";
  const std::string shownCaster = "127.0.0.1:2101:MP:";
  const std::string tooLong = "127.0.0.1:2101:MP:" + std::string(100, 'p');
  const std::string shownTooLong = "127.0.0.1:2101:MP:";
  TempDir dir;
  struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"-c", caster}, "invalid arguments - missing source host"},
      {{"-q", "127.0.0.1:22", "-c", caster, "-r", "3:7"}, "invalid source Port"},
      {{"-c", caster, "-q", "no such host:2101", "-r", "3:7"}, "invalid source IP parameter"},
      {{"-c", caster, "-r", "3:7", "-q"}, "invalid arguments - missing source host"},
      {Join({kSource, {"-c", caster, "-c", "127.0.0.1:2101"}, kRetry}),
       "invalid caster IP/Port/Mountpoint parameter"},
      {Join({kSource, {"-c", caster, "-c", tooLong}, kRetry}),
       "invalid caster Password - at most 99 characters"},
      {Join({kSource, {"-c", caster}, kRetry, {"-c"}}), "invalid arguments - missing caster host"},
      {Join({kSource, {"-c", caster, "-r", "0:bad"}}), "invalid Time parameter"},
      {Join({kSource, {"-c", caster}}), "invalid arguments - missing attempts/time"},
      {Join({kSource, {"-c", caster}, kRetry, {"-p"}}),
       "invalid arguments - missing protocol file name"},
      {Join({{"-i", "121"}, kSource, {"-c", caster}, kRetry}),
       "invalid disconnect parameter - must be between 10 and 120"},
      {Join({kSource, {"-c", caster}, kRetry, {"-p", dir.path()}}), "protocol file already open"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    ChildProcess child(BinaryPath(), c.args, "relay");
    ASSERT_TRUE(child.WaitForOutput("press Return\n", kDeadlineSeconds)) << what << child.Output();
    const std::string output = child.Output();
    const std::string block = ErrorBlock(c.message);
    EXPECT_EQ(block, output.substr(output.size() - std::min(output.size(), block.size()))) << what;
    ASSERT_TRUE(WaitUntil([&] { return ReadsStandardInput(child.pid()); }, kDeadlineSeconds))
        << what << ": not waiting for Return";
    const std::string cmdline = ReadCmdline(child.pid());
    // Still in the same wait: the view was taken during it.
    ASSERT_TRUE(ReadsStandardInput(child.pid())) << what;
    std::string expected = std::string("relay") + '\0';
    for (const std::string& arg : c.args) {
      expected += (arg == caster ? shownCaster : arg == tooLong ? shownTooLong : arg) + '\0';
    }
    EXPECT_EQ(expected, cmdline) << what;
    child.SendInput("\n");
    int code = -1;
    ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code)) << what;
    const bool mayRecover = std::string(c.message) == "protocol file already open" ||
                            std::string(c.message) == "invalid source IP parameter";
    EXPECT_EQ(mayRecover ? kStatusMayRecover : kStatusBadConfiguration, code) << what;
  }
}

TEST(CommandLineE2eTest, HelpScreenWithArgumentZeroAsGiven) {
  const std::string argv0 = "./some dir/relay name";
  {
    ChildProcess child(BinaryPath(), {"-h"}, argv0);
    ExpectWaitThenExit(child, argv0 + kHelpAfterName + "press Return\n", "-h", 0);
  }
  {
    ChildProcess child(BinaryPath(), {"/?"}, argv0);
    ExpectWaitThenExit(child, argv0 + kHelpAfterName + "press Return\n", "/?", 0);
  }
  {
    ChildProcess child(BinaryPath(), {}, argv0);
    ExpectWaitThenExit(
        child,
        "\nERROR :\tprogram needs parameters\n\n" + argv0 + kHelpAfterName + "press Return\n",
        "no arguments", kStatusBadConfiguration);
  }
}

TEST(CommandLineE2eTest, ExitOnlyAfterOneByteOrTheEndOfInput) {
  ChildProcess byByte(BinaryPath(), {"-x"});
  ChildProcess byEnd(BinaryPath(), {"-h"});
  ASSERT_TRUE(byByte.WaitForOutput("press Return\n", kDeadlineSeconds));
  ASSERT_TRUE(byEnd.WaitForOutput("press Return\n", kDeadlineSeconds));
  int code = -1;
  EXPECT_FALSE(byByte.WaitForExit(kStillWaitingSeconds, &code));
  EXPECT_FALSE(byEnd.WaitForExit(kStillWaitingSeconds, &code));

  byByte.SendInput("x");
  ASSERT_TRUE(byByte.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(kStatusBadConfiguration, code);
  byEnd.CloseInput();
  ASSERT_TRUE(byEnd.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
}

// A valid run: waits for the whole start-up text and returns it, up to the
// empty line after the start time; the child is then ended.
class ValidRunE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sourcePort = RefusingPort();
    ASSERT_GT(sourcePort, 0);
  }

  Args Source() const { return {"-q", "127.0.0.1:" + std::to_string(sourcePort)}; }

  // The banner and summary the console shows for the source and `caster`.
  std::string Summary(const std::string& casterIp, const std::string& mountpoint,
                      const std::string& password, const std::string& protocol) const {
    return "Brindlewagoner, Version 1.6\nsource :\n\tIP :\t127.0.0.1\n\tPort :\t" +
           std::to_string(sourcePort) + "\ncaster :\n\tIP :\t" + casterIp +
           "\n\tPort :\t2101\nmountpoint :\t" + mountpoint + "\npassword :\t" + password +
           "\nattempts to connect : 0 in 60 second(s) interval(s)\nprotocol :\t" + protocol +
           "\n\n";
  }

  // Starts the binary and waits for `expectedStart` followed by the start
  // time, a timestamp and an empty line.
  void ExpectStartUp(ChildProcess& child, const std::string& expectedStart) {
    const std::string marker = "running since : ";
    const std::size_t length = expectedStart.size() + marker.size() + 24 + 2;
    bool complete = WaitUntil([&] { return child.Output().size() >= length; }, kDeadlineSeconds);
    std::string out = child.Output();
    ASSERT_TRUE(complete) << out;
    EXPECT_EQ(expectedStart + marker, out.substr(0, expectedStart.size() + marker.size()));
    EXPECT_TRUE(std::regex_match(out.substr(expectedStart.size() + marker.size(), 26),
                                 std::regex(std::string(kTimestamp) + "\n\n")))
        << out;
  }

  static void End(ChildProcess& child) {
    child.Signal(SIGKILL);
    int code = -1;
    EXPECT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  }

  int sourcePort = -1;
};

TEST_F(ValidRunE2eTest, SummaryShowsTheResolvedHostsAndNeverThePassword) {
  struct {
    std::string caster;
    std::string ip;
    std::string mountpoint;
    std::string password;
  } cases[] = {
      {"1.2.3:2101:MP:s3cr:et", "1.2.0.3", "MP", "yes"},
      {"010.001.002.003:2101:M P", "010.001.002.003", "M P", "no"},
      {"localhost:2101::s3cr:et", "127.0.0.1", "", "yes"},
  };
  for (const auto& c : cases) {
    ChildProcess child(BinaryPath(), Join({Source(), {"-c", c.caster, "-r", "0:60"}}));
    ExpectStartUp(child, Summary(c.ip, c.mountpoint, c.password, "no"));
    EXPECT_EQ(std::string::npos, child.Output().find("s3cr")) << c.caster;
    // While it runs, the argument vector no longer holds the password.
    ASSERT_TRUE(child.Running()) << c.caster;
    std::string cmdline = ReadCmdline(child.pid());
    ASSERT_FALSE(cmdline.empty()) << c.caster;
    EXPECT_EQ(std::string::npos, cmdline.find("s3cr")) << c.caster;
    EXPECT_NE(std::string::npos, cmdline.find(":2101:")) << c.caster;
    End(child);
  }
}

// The password from the service manager's credentials: taken only when the
// command line gives none; a password on the command line keeps its meaning.
TEST_F(ValidRunE2eTest, ACredentialGivesThePasswordOnlyWhenTheCommandLineHasNone) {
  TempDir credentials;
  ASSERT_FALSE(credentials.path().empty());
  std::ofstream(credentials.File("brindlewagoner.caster-password")) << "from credential\n";
  struct {
    std::string caster;
    std::string shown;
  } cases[] = {
      {"127.0.0.1:2101:MP", "yes"},
      {"127.0.0.1:2101:MP:", "yes"},
  };
  for (const auto& c : cases) {
    ChildProcess::Options options;
    options.environment = {"CREDENTIALS_DIRECTORY=" + credentials.path()};
    ChildProcess child(BinaryPath(), Join({Source(), {"-c", c.caster, "-r", "0:60"}}), options);
    ExpectStartUp(child, Summary("127.0.0.1", "MP", c.shown, "no"));
    End(child);
  }
  // A credential that breaks the limits ends like a password on the command
  // line that does, and is not even read when the command line has one.
  std::ofstream(credentials.File("brindlewagoner.caster-password")) << std::string(100, 'p');
  {
    ChildProcess::Options options;
    options.environment = {"CREDENTIALS_DIRECTORY=" + credentials.path()};
    ChildProcess child(BinaryPath(),
                       Join({Source(), {"-c", "127.0.0.1:2101:MP:typed", "-r", "0:60"}}), options);
    ExpectStartUp(child, Summary("127.0.0.1", "MP", "yes", "no"));
    End(child);
  }
  ChildProcess::Options options;
  options.environment = {"CREDENTIALS_DIRECTORY=" + credentials.path()};
  options.stdinFromNull = true;
  ChildProcess child(BinaryPath(), Join({Source(), {"-c", "127.0.0.1:2101:MP", "-r", "0:60"}}),
                     options);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(kStatusBadConfiguration, code);
  EXPECT_NE(std::string::npos,
            child.Output().find("invalid caster Password - at most 99 characters"))
      << child.Output();
  std::remove(credentials.File("brindlewagoner.caster-password").c_str());
}

// A credential that is a FIFO nobody writes to, or that holds a control
// character: the start ends at once with its message, never waits on it.
TEST_F(ValidRunE2eTest, ACredentialThatIsAFifoOrHoldsAControlCharacterEndsAtOnce) {
  TempDir credentials;
  ASSERT_FALSE(credentials.path().empty());
  const std::string file = credentials.File("brindlewagoner.caster-password");
  struct {
    bool fifo;
    std::string bytes;
    const char* message;
  } cases[] = {
      {true, "", "invalid caster Password - cannot read credential brindlewagoner.caster-password"},
      {false, "pw1\nX-Injected: 1\n", "invalid caster Password - no control characters"},
      {false, std::string("pw1\0tail", 8), "invalid caster Password - no control characters"},
  };
  for (const auto& c : cases) {
    std::remove(file.c_str());
    if (c.fifo) {
      ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
    } else {
      std::ofstream(file, std::ios::binary) << c.bytes;
    }
    ChildProcess::Options options;
    options.environment = {"CREDENTIALS_DIRECTORY=" + credentials.path()};
    ChildProcess child(BinaryPath(), Join({Source(), {"-c", "127.0.0.1:2101:MP", "-r", "0:60"}}),
                       options);
    ExpectWaitThenExit(child, ErrorBlock(c.message), c.message, kStatusBadConfiguration);
  }
  std::remove(file.c_str());
}

TEST_F(ValidRunE2eTest, DisconnectBlockOnlyWithAPeriod) {
  ChildProcess child(BinaryPath(),
                     Join({{"-i", "30"}, Source(), {"-c", "127.0.0.1:2101:MP", "-r", "0:60"}}));
  ExpectStartUp(child, Summary("127.0.0.1", "MP", "no", "no") + "\ndisconnect: \t30\n");
  End(child);
}

class ProtocolFileE2eTest : public ValidRunE2eTest {
 protected:
  Args Options(const std::string& path) const {
    return Join({Source(), {"-c", "127.0.0.1:2101:MP:pw", "-r", "0:60", "-p", path}});
  }
  std::string Header() const {
    return "Brindlewagoner, Version 1.6\r\nsource :\r\n\tIP :\t127.0.0.1\r\n\tPort :\t" +
           std::to_string(sourcePort) +
           "\r\ncaster :\r\n\tIP :\t127.0.0.1\r\n\tPort :\t2101\r\nmountpoint :\tMP\r\n\r\n"
           "attempts to connect : 0 in 60 second(s) interval(s)\r\n\r\n\r\n";
  }
  // The header and exactly one record, "startime".
  void ExpectHeaderOnly(const std::string& content) {
    ASSERT_GE(content.size(), Header().size()) << content;
    EXPECT_EQ(Header(), content.substr(0, Header().size()));
    EXPECT_TRUE(std::regex_match(content.substr(Header().size()),
                                 std::regex(std::string(kTimestamp) + "\r\n\tstartime\r\n\r\n")))
        << content;
  }

  // A run on `path` while another holds it: the summary, the error, the wait
  // for Return and the status a later run may mend (`what` names the case).
  void ExpectHeldOut(const std::string& path, const std::string& what) {
    ChildProcess run(BinaryPath(), Options(path));
    ExpectWaitThenExit(run,
                       Summary("127.0.0.1", "MP", "yes", "yes :\t" + path) +
                           ErrorBlock("protocol file already open"),
                       what, kStatusMayRecover);
  }
  // A protocol file that another run holds.
  std::string HeldPath() const { return dir.File("held.txt"); }
  // The relay with `args` and `options`, given HeldPath() as its protocol
  // file, at its wait for Return after the parse: `look` sees the process
  // from outside, then Return ends it.
  void WhileWaitingForReturn(const Args& args, const ChildProcess::Options& options,
                             const std::function<void(const ChildProcess&)>& look) {
    std::ofstream(HeldPath()) << "held\n";
    const int fd = HoldAsAnotherRun(HeldPath());
    ASSERT_GE(fd, 0);
    ChildProcess child(BinaryPath(), args, options);
    const bool waiting = child.WaitForOutput("press Return\n", kDeadlineSeconds);
    EXPECT_TRUE(waiting) << child.Output();
    if (waiting) look(child);
    child.SendInput("\n");
    int code = -1;
    EXPECT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
    ::close(fd);
  }

  TempDir dir;
};

TEST_F(ProtocolFileE2eTest, HeaderAndStartRecordReplaceOldContent) {
  const std::string path = dir.File("protocol file.txt");
  std::ofstream(path) << std::string(5000, 'o') << "\nold run\n";
  ChildProcess child(BinaryPath(), Options(path));
  ExpectStartUp(child, Summary("127.0.0.1", "MP", "yes", "yes :\t" + path));
  ExpectHeaderOnly(ReadWholeFile(path));
  End(child);
}

TEST_F(ProtocolFileE2eTest, SecondRunOnTheSameFileFailsAndLeavesItAlone) {
  const std::string path = dir.File("protocol.txt");
  ChildProcess first(BinaryPath(), Options(path));
  ExpectStartUp(first, Summary("127.0.0.1", "MP", "yes", "yes :\t" + path));
  ASSERT_TRUE(first.Running()) << "the first run ended after its start-up";
  const std::string before = ReadWholeFile(path);
  ExpectHeaderOnly(before);

  ExpectHeldOut(path, "second run");
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(before, ReadWholeFile(path));
  End(first);
}

// Another run's write lock keeps the relay out and the file as it is; a
// reader's lock on a descriptor open for reading only keeps nothing out.
TEST_F(ProtocolFileE2eTest, FileHeldByAnotherRunIsLeftAloneAndAReaderHoldsNothing) {
  const std::string path = dir.File("held.txt");
  const std::string content = "held by someone else\n";
  std::ofstream(path) << content;
  int fd = HoldAsAnotherRun(path);
  ASSERT_GE(fd, 0);
  ExpectHeldOut(path, "held file");
  ::close(fd);
  EXPECT_EQ(content, ReadWholeFile(path));

  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  ChildProcess child(BinaryPath(), Options(path));
  ExpectStartUp(child, Summary("127.0.0.1", "MP", "yes", "yes :\t" + path));
  ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(path).find("startime") != std::string::npos; },
                        kDeadlineSeconds));
  ExpectHeaderOnly(ReadWholeFile(path));
  End(child);
  ::close(fd);
}

// The parse has ended and the process waits for Return: a view of its
// argument vector from outside shows the caster value without the password.
TEST_F(ProtocolFileE2eTest, PasswordIsGoneFromTheArgumentVector) {
  const Args args = Join({Source(),
                          {"-c", "127.0.0.1:2101:MP:s3cr:et", "-r", "0:60"},
                          {"-p", HeldPath(), "-c", "127.0.0.1:2101:MP:last"}});
  ChildProcess::Options options;
  options.argv0 = "relay";
  WhileWaitingForReturn(args, options, [&](const ChildProcess& child) {
    std::string expected = std::string("relay") + '\0';
    for (const std::string& arg : args) {
      std::string shown = arg;
      // The other arguments as given, moved together: nothing tells the
      // password's length.
      if (arg == "127.0.0.1:2101:MP:s3cr:et" || arg == "127.0.0.1:2101:MP:last") {
        shown = "127.0.0.1:2101:MP:";
      }
      expected += shown + '\0';
    }
    EXPECT_EQ(expected, ReadCmdline(child.pid()));
  });
}

// The password in the environment, as a service passes its environment
// file's values on: gone from the process's environment once read, whether
// the variable holds the whole caster value or the password alone; other
// variables stay as they are.
TEST_F(ProtocolFileE2eTest, PasswordIsGoneFromTheEnvironment) {
  ChildProcess::Options options;
  options.environment = {"STATION_CASTER=127.0.0.1:2101:MP:s3cr:et", "STATION_PASSWORD=s3cr:et",
                         "STATION_OTHER=s3cr:et and more"};
  const Args args =
      Join({Source(), {"-c", "127.0.0.1:2101:MP:s3cr:et", "-r", "0:60", "-p", HeldPath()}});
  WhileWaitingForReturn(args, options, [&](const ChildProcess& child) {
    const std::string environ = ReadWholeFile("/proc/" + std::to_string(child.pid()) + "/environ");
    ASSERT_FALSE(environ.empty());
    EXPECT_NE(std::string::npos,
              environ.find(std::string("STATION_CASTER=127.0.0.1:2101:MP:") + '\0'));
    EXPECT_NE(std::string::npos, environ.find(std::string("STATION_PASSWORD=") + '\0'));
    EXPECT_NE(std::string::npos, environ.find("STATION_OTHER=s3cr:et and more"));
    EXPECT_EQ(1u, [&] {
      std::size_t n = 0;
      for (std::size_t at = environ.find("s3cr"); at != std::string::npos;
           at = environ.find("s3cr", at + 1)) {
        ++n;
      }
      return n;
    }()) << "the password is still in the environment";
  });
}

// A symbolic link as the last component, a FIFO and a directory are refused
// before anything is emptied, and a FIFO without a reader holds up nothing.
TEST_F(ProtocolFileE2eTest, LinksFifosAndDirectoriesAreRefusedAndLeftAlone) {
  const std::string target = dir.File("passwd");
  const std::string content = "root:x:0:0:root:/root:/bin/bash\nuser:x:1000:1000::/home/user:\n";
  std::ofstream(target) << content;
  const std::string subdir = dir.File("subdir");
  ASSERT_EQ(0, ::mkdir(subdir.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("to-file").c_str()));
  ASSERT_EQ(0, ::symlink(subdir.c_str(), dir.File("to-directory").c_str()));
  ASSERT_EQ(0, ::symlink(dir.File("missing").c_str(), dir.File("to-nothing").c_str()));
  ASSERT_EQ(0, ::mkfifo(dir.File("fifo").c_str(), 0644));
  ASSERT_EQ(0, ::mkfifo(dir.File("read fifo").c_str(), 0644));
  const int reader = ::open(dir.File("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  // A second name of the file, and, as root, a directory of another user in
  // which that user has put a link to the directory of the file.
  ASSERT_EQ(0, ::link(target.c_str(), dir.File("second name").c_str()));
  std::vector<std::string> names = {"to-file",   "to-directory", "to-nothing", "fifo",
                                    "read fifo", "subdir",       "second name"};
  if (::geteuid() == 0) {
    const uid_t nobody = 65534;
    const std::string others = dir.File("others");
    ASSERT_EQ(0, ::mkdir(others.c_str(), 0755));
    ASSERT_EQ(0, ::chown(others.c_str(), nobody, nobody));
    ASSERT_EQ(0, ::symlink(dir.path().c_str(), (others + "/logs").c_str()));
    ASSERT_EQ(0, ::lchown((others + "/logs").c_str(), nobody, nobody));
    names.push_back("others/logs/passwd");
  } else {
    std::cout << "SKIP a directory of another user: needs root\n";
  }

  for (const std::string& name : names) {
    const std::string path = dir.File(name);
    ChildProcess child(BinaryPath(), Options(path));
    ExpectWaitThenExit(child,
                       Summary("127.0.0.1", "MP", "yes", "yes :\t" + path) +
                           ErrorBlock("protocol file already open"),
                       name, kStatusMayRecover);
  }
  ASSERT_EQ(0, ::unlink(dir.File("second name").c_str()));
  char byte;
  EXPECT_EQ(0, ::read(reader, &byte, 1));  // no byte was written into it
  EXPECT_FALSE(AWriterCameAndWent(reader)) << "the FIFO was opened for writing";
  ::close(reader);
  EXPECT_EQ(content, ReadWholeFile(target));
  EXPECT_NE(0, ::access(dir.File("missing").c_str(), F_OK));
  struct stat status;
  ASSERT_EQ(0, ::lstat(dir.File("fifo").c_str(), &status));
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(0, ::lstat(dir.File("to-file").c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(0, ::rmdir(subdir.c_str()));  // still an empty directory
}

// A user who can only read the file holds a read lock on it, a POSIX one or
// one of its open file description: the relay starts all the same, and a
// second run on the same file still meets the first.
TEST_F(ProtocolFileE2eTest, AReaderOfAnotherUserWithAReadLockKeepsOutOnlyASecondRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as nobody";
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  for (bool ofd : {false, true}) {
    const std::string path = dir.File(ofd ? "ofd.txt" : "posix.txt");
    std::ofstream(path) << "old run\n";
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    const HolderGuard reader{HoldReadLockAsNobody(path, ofd)};
    if (reader.pid < 0) GTEST_SKIP() << "nobody cannot read " << path;
    {
      ChildProcess first(BinaryPath(), Options(path));
      ExpectStartUp(first, Summary("127.0.0.1", "MP", "yes", "yes :\t" + path));
      ASSERT_TRUE(
          WaitUntil([&] { return ReadWholeFile(path).find("startime") != std::string::npos; },
                    kDeadlineSeconds))
          << (ofd ? "OFD" : "POSIX") << " read lock";
      const std::string before = ReadWholeFile(path);
      ExpectHeaderOnly(before);
      ExpectHeldOut(path, ofd ? "second run, OFD read lock" : "second run, POSIX read lock");
      EXPECT_TRUE(first.Running());
      EXPECT_EQ(before, ReadWholeFile(path));
      End(first);
    }
  }
}

// In a directory that others may write to, a file that another user made
// there is not taken (nor written), while one of root or the caller is; what
// is no plain file on a disk (a kernel setting under /proc) is refused, in a
// host name namespace of its own so that nothing of this system changes.
TEST_F(ProtocolFileE2eTest, AFileOfAnotherUserInASharedDirectoryAndAKernelSettingAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.File("shared");
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string theirs = shared + "/theirs.txt";
  const std::string content = "made by nobody\n";
  std::ofstream(theirs) << content;
  ASSERT_EQ(0, ::chown(theirs.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, ::chmod(theirs.c_str(), 0666));
  {
    ChildProcess child(BinaryPath(), Options(theirs));
    ExpectWaitThenExit(child,
                       Summary("127.0.0.1", "MP", "yes", "yes :\t" + theirs) +
                           ErrorBlock("protocol file already open"),
                       "a file of nobody in a sticky directory", kStatusMayRecover);
  }
  EXPECT_EQ(content, ReadWholeFile(theirs));

  const std::string ours = shared + "/ours.txt";
  std::ofstream(ours) << "old run\n";
  {
    ChildProcess child(BinaryPath(), Options(ours));
    ExpectStartUp(child, Summary("127.0.0.1", "MP", "yes", "yes :\t" + ours));
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(ours).find("startime") != std::string::npos; },
                          kDeadlineSeconds));
    End(child);
  }

  if (::system("unshare -u true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no host name namespace of its own here (unshare -u)";
  }
  const std::string setting = "/proc/sys/kernel/domainname";
  const std::string domain = ReadWholeFile(setting);
  Args args = {"-u", BinaryPath()};
  const Args relay = Options(setting);
  args.insert(args.end(), relay.begin(), relay.end());
  ChildProcess child("unshare", args, BinaryPath());
  ExpectWaitThenExit(child,
                     Summary("127.0.0.1", "MP", "yes", "yes :\t" + setting) +
                         ErrorBlock("protocol file already open"),
                     "a kernel setting", kStatusMayRecover);
  EXPECT_EQ(domain, ReadWholeFile(setting));
}

TEST_F(ProtocolFileE2eTest, EmptyNameCannotBeOpened) {
  ChildProcess child(BinaryPath(), Options(""));
  ExpectWaitThenExit(
      child,
      Summary("127.0.0.1", "MP", "yes", "yes :\t") + ErrorBlock("protocol file already open"),
      "empty name", kStatusMayRecover);
}

}  // namespace
