// The relay of the real binary between a fake source and a fake caster on
// 127.0.0.1: what reaches the caster, every exit of a relay cycle as the peers
// and the protocol file see it, and the end by a signal. Runs that reach the
// long waits of the design use the binary with the fast clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "relay_runs.h"

namespace {

using Args = std::vector<std::string>;
using Events = std::vector<std::string>;

constexpr double kDeadlineSeconds = 30.0;
const char kPassword[] = "pw-Secret-771";

const char kSourceUp[] = "source connection successful";
const char kFirst[] = "first packet recieved from source";
const char kCasterUp[] = "caster connection successful";
const char kTerminated[] = "source/caster connection terminated";
const char kUserEnd[] = "program terminated by user";
// Standard output once the relay phase has begun: the login accepted, the read
// after it dropped, the status area blanked.
const std::string kRelayPhaseBegun =
    std::string("caster connection successful after 1 attempt(s)\n\n") + kBlankedStatusArea;

const std::regex kTimestamp(
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [0-9]{4}");

bool IsTimestampAt(const std::string& text, std::size_t pos) {
  return pos + 24 <= text.size() && std::regex_match(text.substr(pos, 24), kTimestamp);
}

// Splits `text` from `pos` on into the messages of its records. False, with
// `*error`, when it is not a sequence of whole records (24 characters of time,
// CR LF, a tab, the message, CR LF, CR LF).
bool ParseRecords(const std::string& text, std::size_t pos, Events* events, std::string* error) {
  events->clear();
  while (pos < text.size()) {
    if (!IsTimestampAt(text, pos) || text.compare(pos + 24, 3, "\r\n\t") != 0) {
      *error = "torn record at byte " + std::to_string(pos);
      return false;
    }
    std::size_t start = pos + 27;
    std::size_t end = text.find("\r\n\r\n", start);
    // A message may hold line ends of its own: a record ends where the next
    // one begins, or with the file.
    while (end != std::string::npos && end + 4 != text.size() && !IsTimestampAt(text, end + 4)) {
      end = text.find("\r\n\r\n", end + 1);
    }
    if (end == std::string::npos) {
      *error = "unfinished record at byte " + std::to_string(pos);
      return false;
    }
    events->push_back(text.substr(start, end - start));
    pos = end + 4;
  }
  return true;
}

// The same for a whole protocol file: the records after its header.
bool ParseProtocol(const std::string& text, Events* events, std::string* error) {
  const std::string headerEnd = "second(s) interval(s)\r\n\r\n\r\n";
  std::size_t pos = text.find(headerEnd);
  if (pos == std::string::npos) {
    *error = "no header";
    return false;
  }
  return ParseRecords(text, pos + headerEnd.size(), events, error);
}

Events ReadEvents(const std::string& path) {
  Events events;
  std::string error;
  ParseProtocol(ReadWholeFile(path), &events, &error);
  return events;
}

// Whether `run` occurs in `events` as consecutive records.
bool HasRun(const Events& events, const Events& run) {
  if (run.size() > events.size()) return false;
  for (std::size_t i = 0; i + run.size() <= events.size(); ++i) {
    if (std::equal(run.begin(), run.end(), events.begin() + i)) return true;
  }
  return false;
}

bool WaitForEventRun(const std::string& path, const Events& run, double timeoutSeconds) {
  return WaitUntil([&] { return HasRun(ReadEvents(path), run); }, timeoutSeconds);
}

std::string Join(const Events& events) {
  std::string text;
  for (const std::string& e : events) text += "[" + e + "] ";
  return text;
}

// `text` without the characters of the activity indicator, in either form.
std::string WithoutIndicator(std::string text) {
  for (const char* glyph :
       {"\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93", "\xE2\x86\x90", "^", ">", "v", "<"}) {
    for (std::size_t at = text.find(glyph); at != std::string::npos; at = text.find(glyph)) {
      text.erase(at, std::string(glyph).size());
    }
  }
  return text;
}

Args RelayArgs(int sourcePort, int casterPort, const std::string& protocolPath,
               const Args& extra = {}) {
  Args args = {"-q", "127.0.0.1:" + std::to_string(sourcePort),
               "-c", "127.0.0.1:" + std::to_string(casterPort) + ":MOUNT:" + kPassword,
               "-r", "0:1"};
  if (!protocolPath.empty()) {
    args.push_back("-p");
    args.push_back(protocolPath);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Ends a run with SIGTERM and checks the end every interrupt must have.
void InterruptAndExpectCleanEnd(ChildProcess& child, const std::string& protocolPath) {
  child.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
  Events events;
  std::string error;
  ASSERT_TRUE(ParseProtocol(ReadWholeFile(protocolPath), &events, &error)) << error;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(kUserEnd, events.back());
}

TEST(RelayE2eTest, ALongRandomStreamReachesTheCasterUnchangedAndInOrder) {
  constexpr std::size_t kStreamBytes = 3000000;
  FakeSource source;
  FakeCaster caster;
  // The first block alone, then the stream once the relay phase has begun.
  SourceScript script = SourceScript::Stream(7, kStreamBytes, 4000, 2);
  script.pieces = {"FIRST BLOCK"};
  auto streamGate = std::make_shared<std::atomic<bool>>(false);
  script.gate = [streamGate] { return streamGate->load(); };
  source.SetScript(script);
  TempDir dir;
  std::string protocol = dir.File("protocol.txt");
  ChildProcess child(BinaryPath(), RelayArgs(source.port(), caster.port(), protocol));
  ASSERT_TRUE(child.WaitForOutput(kRelayPhaseBegun, kDeadlineSeconds)) << child.Output();
  *streamGate = true;

  ASSERT_TRUE(caster.WaitForReceived(0, 1, kDeadlineSeconds)) << child.Output();
  // While relaying, the argument vector no longer shows the password.
  std::string cmdline = ReadCmdline(child.pid());
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(std::string::npos, cmdline.find(kPassword));
  EXPECT_EQ(std::string::npos, cmdline.find("Secret"));

  ASSERT_TRUE(caster.WaitForReceived(0, kStreamBytes, 60.0)) << caster.Record(0).receivedCount;
  std::string received = caster.Received(0);
  std::string expected = StreamBytes(7, 0, kStreamBytes);
  ASSERT_EQ(expected.size(), received.size());
  std::size_t firstDifference = 0;
  while (firstDifference < expected.size() &&
         expected[firstDifference] == received[firstDifference])
    ++firstDifference;
  EXPECT_EQ(expected.size(), firstDifference) << "first difference at byte " << firstDifference;
  EXPECT_EQ(1, caster.ConnectionCount());
  EXPECT_EQ(1, source.ConnectionCount());
  InterruptAndExpectCleanEnd(child, protocol);
}

// A password that would add lines to the login request, from the command
// line or the credential, ends the start with its message: the caster never
// sees a request. Line ends and blanks at the end of a credential are no
// part of the password.
TEST(RelayE2eTest, APasswordWithALineEndOrANulNeverReachesTheCaster) {
  FakeSource source;
  FakeCaster caster;
  TempDir credentials;
  const std::string file = credentials.File("brindlewagoner.caster-password");
  const std::string caster0 = "127.0.0.1:" + std::to_string(caster.port()) + ":MOUNT";
  struct {
    std::string password;    // after the third colon of -c
    std::string credential;  // the credential's bytes, when no password is typed
  } cases[] = {
      {"pw1\r\nX-Injected: 1", ""},
      {"pw1\nX-Injected: 1", ""},
      {"", "pw1\nX-Injected: 1\n"},
      {"", std::string("pw1\0tail\n", 9)},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.credential;
    ChildProcess::Options options;
    options.environment = {"CREDENTIALS_DIRECTORY=" + credentials.path()};
    options.stdinFromNull = true;
    const std::string value = c.password.empty() ? caster0 : caster0 + ":" + c.password;
    ChildProcess child(BinaryPath(),
                       {"-q", LoopbackAddress(source.port()), "-c", value, "-r", "0:1"}, options);
    int code = -1;
    ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code)) << child.Output();
    EXPECT_NE(std::string::npos,
              child.Output().find("ERROR :\tinvalid caster Password - no control characters"))
        << child.Output();
  }
  EXPECT_EQ(0, source.ConnectionCount());
  EXPECT_EQ(0, caster.ConnectionCount());

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "pw1 \t\r\n\n \n";
  source.SetScript(SourceScript::Stream(1, 0, 100, 50));
  ChildProcess::Options options;
  options.environment = {"CREDENTIALS_DIRECTORY=" + credentials.path()};
  ChildProcess child(BinaryPath(), {"-q", LoopbackAddress(source.port()), "-c", caster0, "-r", "0:1"},
                     options);
  ASSERT_TRUE(caster.WaitForRequest(0, kDeadlineSeconds)) << child.Output();
  EXPECT_EQ(0u, caster.Request(0).find("SOURCE pw1 /MOUNT\r\nSource-Agent: "))
      << caster.Request(0);
}

TEST(RelayE2eTest, ABlockOfTenThousandBytesArrivesWhole) {
  FakeSource source;
  FakeCaster caster;
  const std::string block = StreamBytes(3, 0, 10000);
  // The first block alone, then the block in one send once the relay phase
  // has begun.
  SourceScript script = SourceScript::Stream(3, block.size(), block.size(), 1);
  script.pieces = {"FIRST BLOCK"};
  auto streamGate = std::make_shared<std::atomic<bool>>(false);
  script.gate = [streamGate] { return streamGate->load(); };
  source.SetScript(script);
  ChildProcess child(BinaryPath(), RelayArgs(source.port(), caster.port(), ""));
  ASSERT_TRUE(child.WaitForOutput(kRelayPhaseBegun, kDeadlineSeconds)) << child.Output();
  *streamGate = true;

  ASSERT_TRUE(caster.WaitForReceived(0, block.size(), kDeadlineSeconds)) << child.Output();
  EXPECT_TRUE(block == caster.Received(0));
  EXPECT_TRUE(child.WaitForOutput("\tpacket size :  10000    ", kDeadlineSeconds));
}

// One exit of the relay cycle, from the peers and the protocol file: the run
// of records it leaves, the status message, and what the peers then see.
struct ExitCase {
  const char* name;
  SourceScript source;
  CasterScript firstCaster;  // connection 0 of the caster; later ones accept
  Args extra;
  Events run;  // consecutive records the exit leaves
  const char* status;
  bool casterContacted;
  const char* never;  // a record that must not appear, or null
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

const ExitCase kExitCases[] = {
    {"FirstPacketClose",
     SourceScript::CloseAtOnce(),
     CasterScript::Accept(),
     {},
     {kSourceUp, "source connection lost", kSourceUp, "source connection lost", kSourceUp},
     "source connection lost, try to reconnect\n",
     false,
     kFirst},
    {"FirstPacketSilence",
     SourceScript::Silent(),
     CasterScript::Accept(),
     {},
     {kSourceUp, "no data recieved for 20 seconds", kSourceUp, "no data recieved for 20 seconds"},
     "no data recieved for 20 seconds, try to reconnect\n",
     false,
     kFirst},
    {"RelaySourceClosed",
     SourceScript::CloseAfter(200000, 5, 1000, 1),
     CasterScript::Accept(),
     {},
     {kCasterUp, "source connection lost", kTerminated, kSourceUp, kFirst, kCasterUp},
     "ERROR : source connection lost, try to reconnect\n",
     true,
     nullptr},
    {"RelaySourceSilent",
     SourceScript::SendPieces({"one", "two", "three", "four"}, 5),
     CasterScript::Accept(),
     {},
     {kCasterUp, "no data recieved for 20 seconds", kTerminated, kSourceUp, kFirst, kCasterUp},
     "ERROR : no data recieved for 20 seconds, try to reconnect\n",
     true,
     nullptr},
    {"CasterLost",
     SourceScript::Stream(9, 0, 1000, 5),
     CasterScript::AcceptThenClose(),
     {},
     {kCasterUp, "caster connection lost", kTerminated, kSourceUp, kFirst, kCasterUp},
     "ERROR : caster connection lost, try to reconnect\n",
     true,
     nullptr},
    // Two periods of 600 s, 6 s each on the fast clock; no termination.
    {"Disconnect",
     SourceScript::Stream(11, 0, 1000, 5),
     CasterScript::Accept(),
     {"-i", "10"},
     {kCasterUp, "disconnect time elapsed", kSourceUp, kFirst, kCasterUp,
      "disconnect time elapsed"},
     "disconnect time elapsed - will reconnect\n",
     true,
     kTerminated},
};

class RelayExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RelayExitTest, LeavesItsRecordsClosesTheLinksAndBuildsThemAgain) {
  const ExitCase& c = GetParam();
  FakeSource source;
  FakeCaster caster;
  source.SetScript(c.source);
  caster.SetScriptFor(0, c.firstCaster);
  TempDir dir;
  std::string protocol = dir.File("protocol.txt");
  ChildProcess child(FastClockBinaryPath(),
                     RelayArgs(source.port(), caster.port(), protocol, c.extra));

  ASSERT_TRUE(WaitForEventRun(protocol, c.run, kDeadlineSeconds))
      << Join(ReadEvents(protocol)) << "\n"
      << child.Output();
  EXPECT_TRUE(child.WaitForOutput(c.status, kDeadlineSeconds));
  // The relay closed the source link of the first cycle and connected again.
  EXPECT_TRUE(source.WaitForPeerClose(0, kDeadlineSeconds));
  EXPECT_TRUE(source.WaitForConnections(2, kDeadlineSeconds));
  if (c.casterContacted) {
    // The caster link of that cycle was closed too (unless the caster went
    // first), and built anew.
    if (c.firstCaster.after != CasterScript::After::kClose) {
      EXPECT_TRUE(caster.WaitForPeerClose(0, kDeadlineSeconds));
    }
    EXPECT_TRUE(caster.WaitForConnections(2, kDeadlineSeconds));
  } else {
    EXPECT_EQ(0, caster.ConnectionCount());
  }
  if (c.never != nullptr) {
    Events events = ReadEvents(protocol);
    EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), c.never)) << Join(events);
  }
  InterruptAndExpectCleanEnd(child, protocol);
}

INSTANTIATE_TEST_SUITE_P(Exits, RelayExitTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return std::string(info.param.name);
                         });

// Where the main thread is when the signal comes.
enum class Moment { kRelaying, kRelayingWithoutProtocol, kConnecting, kFatalErrorWait };

struct InterruptCase {
  const char* name;
  Moment moment;
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

// One run for one signal, with its own peers and directory.
struct InterruptRun : RelayRun {
  int signalNumber = 0;
  int refusingPort = UnusedPort();
  std::string protocol;
  std::string before;  // standard output when the signal was sent
};

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, EndsWithStatusZeroTheLastRecordAndBothLinksClosed) {
  const Moment moment = GetParam().moment;
  // The four signals at once, each on its own run.
  const int signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
  auto runs = StartRelayRuns<InterruptRun>(signals, [moment](int signalNumber, InterruptRun& run) {
    run.signalNumber = signalNumber;
    if (moment != Moment::kRelayingWithoutProtocol) run.protocol = run.dir.File("protocol.txt");
    std::string binary = BinaryPath();
    int sourcePort = run.source.port();
    switch (moment) {
      case Moment::kRelaying:
      case Moment::kRelayingWithoutProtocol:
        // A few blocks, then quiet: the relay polls when the signal comes.
        run.source.SetScript(SourceScript::SendPieces({"first", "second", "third"}, 300));
        break;
      case Moment::kConnecting:
        sourcePort = run.refusingPort;
        break;
      case Moment::kFatalErrorWait:
        // 20 refusals, each after the 20-s bound of a reply without line end
        // and with 30 s after it: 10 s on the fast clock.
        binary = FastClockBinaryPath();
        run.source.SetScript(SourceScript::Stream(2, 0, 100, 20));
        run.caster.SetScript(CasterScript::Reply("ERROR - Bad Password"));
        break;
    }
    run.child = std::make_unique<ChildProcess>(
        binary, RelayArgs(sourcePort, run.caster.port(), run.protocol));
  });

  for (auto& run : runs) {
    SCOPED_TRACE(strsignal(run->signalNumber));
    ChildProcess& child = *run->child;
    switch (moment) {
      case Moment::kRelaying:
      case Moment::kRelayingWithoutProtocol:
        ASSERT_TRUE(run->caster.WaitForReceived(0, 5, kDeadlineSeconds)) << child.Output();
        ASSERT_TRUE(child.WaitForOutput("\tpacket size :  5    ", kDeadlineSeconds));
        break;
      case Moment::kConnecting:
        ASSERT_TRUE(child.WaitForOutput("connect to source ...\n", kDeadlineSeconds));
        break;
      case Moment::kFatalErrorWait:
        ASSERT_TRUE(child.WaitForOutput("ERROR :\tERROR - Bad Password\npress Return\n", 60.0))
            << child.Output();
        break;
    }
    run->before = child.Output();
    child.Signal(run->signalNumber);
  }

  for (auto& run : runs) {
    SCOPED_TRACE(strsignal(run->signalNumber));
    ChildProcess& child = *run->child;
    int code = -1;
    ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
    EXPECT_EQ(0, code);
    // Nothing more on standard output than indicator steps of a poll.
    std::string output = child.Output();
    ASSERT_EQ(run->before, output.substr(0, run->before.size()));
    EXPECT_EQ("", WithoutIndicator(output.substr(run->before.size())));

    if (moment == Moment::kRelayingWithoutProtocol) {
      EXPECT_EQ("", ReadWholeFile(run->dir.File("protocol.txt")));
    } else {
      Events events;
      std::string error;
      ASSERT_TRUE(ParseProtocol(ReadWholeFile(run->protocol), &events, &error)) << error;
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(kUserEnd, events.back()) << Join(events);
    }
    switch (moment) {
      case Moment::kRelaying:
      case Moment::kRelayingWithoutProtocol:
        EXPECT_TRUE(run->source.WaitForPeerClose(0, kDeadlineSeconds));
        EXPECT_TRUE(run->caster.WaitForPeerClose(0, kDeadlineSeconds));
        EXPECT_EQ(1, run->source.ConnectionCount());
        EXPECT_EQ(1, run->caster.ConnectionCount());
        break;
      case Moment::kConnecting:
        EXPECT_EQ(0, run->caster.ConnectionCount());
        break;
      case Moment::kFatalErrorWait:
        EXPECT_TRUE(run->source.WaitForPeerClose(0, kDeadlineSeconds));
        EXPECT_EQ(20, run->caster.ConnectionCount());
        EXPECT_TRUE(
            WaitUntil([&] { return run->caster.OpenConnectionCount() == 0; }, kDeadlineSeconds));
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptTest,
    ::testing::Values(InterruptCase{"Relaying", Moment::kRelaying},
                      InterruptCase{"RelayingWithoutProtocol", Moment::kRelayingWithoutProtocol},
                      InterruptCase{"Connecting", Moment::kConnecting},
                      InterruptCase{"FatalErrorWait", Moment::kFatalErrorWait}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) {
      return std::string(info.param.name);
    });

TEST(RelayE2eTest, FiftyInterruptsAtRandomMomentsLeaveWholeRecordsEndingWithTheUsersEnd) {
  constexpr int kRuns = 50;
  constexpr int kAtOnce = 10;
  // BRINDLEWAGONER_INTERRUPT_SEED replays the run of a seed a failure printed.
  const auto seed =
      static_cast<unsigned>(EnvNumber("BRINDLEWAGONER_INTERRUPT_SEED", std::random_device()()));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (BRINDLEWAGONER_INTERRUPT_SEED)");
  std::mt19937 random(seed);
  const int signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};

  struct BusyRun : RelayRun {
    std::size_t signalAfterBytes = 0;
    int signalNumber = 0;
  };
  for (int batch = 0; batch < kRuns / kAtOnce; ++batch) {
    const std::vector<int> places(kAtOnce);  // the runs of a batch
    auto runs = StartRelayRuns<BusyRun>(places, [&](int, BusyRun& run) {
      // Blocks back to back, and a lost source every 60000 bytes: records are
      // written all the time.
      run.source.SetScript(SourceScript::CloseAfter(60000, 3, 1500, 1));
      run.signalAfterBytes = std::uniform_int_distribution<std::size_t>(0, 400000)(random);
      run.signalNumber = signals[std::uniform_int_distribution<int>(0, 3)(random)];
      run.child = std::make_unique<ChildProcess>(
          FastClockBinaryPath(),
          RelayArgs(run.source.port(), run.caster.port(), run.dir.File("protocol.txt")));
    });
    for (auto& run : runs) {
      // The moment: once the caster has taken a random number of bytes.
      ASSERT_TRUE(run->caster.WaitForConnections(1, kDeadlineSeconds)) << run->child->Output();
      ASSERT_TRUE(WaitUntil([&] { return run->caster.TotalReceived() >= run->signalAfterBytes; },
                            kDeadlineSeconds));
      run->child->Signal(run->signalNumber);
    }
    for (auto& run : runs) {
      SCOPED_TRACE(strsignal(run->signalNumber));
      int code = -1;
      ASSERT_TRUE(run->child->WaitForExit(kDeadlineSeconds, &code));
      EXPECT_EQ(0, code) << run->child->ErrorOutput();
      Events events;
      std::string error;
      ASSERT_TRUE(ParseProtocol(ReadWholeFile(run->dir.File("protocol.txt")), &events, &error))
          << error;
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(kUserEnd, events.back()) << Join(events);
      EXPECT_EQ(1, std::count(events.begin(), events.end(), kUserEnd));
    }
  }
}

// Until the console is prepared a signal has its default action: the process
// ends by the signal and writes no record.
TEST(RelayE2eTest, ASignalBeforeTheConsoleIsPreparedEndsTheProcessByItsDefaultAction) {
  for (int signalNumber : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(signalNumber));
    TempDir dir;
    std::string protocol = dir.File("protocol.txt");

    // A command-line error waiting for Return.
    {
      ChildProcess child(BinaryPath(), {"-q", "127.0.0.1:1", "-c", "127.0.0.1:2101:M", "-r", "0:1",
                                        "-p", protocol});
      ASSERT_TRUE(child.WaitForOutput("press Return\n", kDeadlineSeconds)) << child.Output();
      child.Signal(signalNumber);
      int code = -1;
      ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
      EXPECT_EQ(128 + signalNumber, code);
      EXPECT_NE(0, access(protocol.c_str(), F_OK));
    }

    // A protocol file held by another run: "protocol file already open".
    {
      const std::string held = "held by another run\n";
      int fd = HoldAsAnotherRun(protocol);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(held.size()), write(fd, held.data(), held.size()));
      ChildProcess child(BinaryPath(), RelayArgs(UnusedPort(), UnusedPort(), protocol));
      ASSERT_TRUE(child.WaitForOutput("ERROR :\tprotocol file already open\npress Return\n",
                                      kDeadlineSeconds))
          << child.Output();
      child.Signal(signalNumber);
      int code = -1;
      ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
      EXPECT_EQ(128 + signalNumber, code);
      close(fd);
      EXPECT_EQ(held, ReadWholeFile(protocol));
    }
  }
}

// Started with standard descriptors closed, as a shell's "<&-", ">&-" and
// "2>&-" leave them: no link and no file may take one of them, so the peers
// and the protocol file get their own bytes and never console text.
TEST(RelayE2eTest, ClosedStandardDescriptorsAreTakenByNoLinkAndNoFile) {
  constexpr std::size_t kStreamBytes = 200000;
  struct Case {
    const char* name;
    std::vector<int> closed;
    bool protocol;
  };
  const Case cases[] = {
      {">&-", {1}, false},
      {">&- -p", {1}, true},
      {"<&- >&-", {0, 1}, false},
      {"<&- >&- -p", {0, 1}, true},
      {"<&- >&- 2>&-", {0, 1, 2}, false},
      {"<&- >&- 2>&- -p", {0, 1, 2}, true},
  };
  struct Run : RelayRun {
    const Case* c = nullptr;
  };
  auto runs = StartRelayRuns<Run>(cases, [](const Case& c, Run& run) {
    run.c = &c;
    // The first block alone, then the stream well after the caster login.
    SourceScript script = SourceScript::Stream(5, kStreamBytes, 2000, 2);
    script.pieces = {"FIRST BLOCK"};
    script.pauseMs = 1500;
    run.source.SetScript(script);
    ChildProcess::Options options;
    options.closedStandardDescriptors = c.closed;
    const std::string protocol = c.protocol ? run.dir.File("protocol.txt") : "";
    run.child = std::make_unique<ChildProcess>(
        BinaryPath(), RelayArgs(run.source.port(), run.caster.port(), protocol), options);
  });

  const std::string stream = StreamBytes(5, 0, kStreamBytes);
  for (auto& run : runs) {
    SCOPED_TRACE(run->c->name);
    ASSERT_TRUE(run->caster.WaitForReceived(0, kStreamBytes, kDeadlineSeconds))
        << run->caster.Record(0).receivedCount;
    EXPECT_EQ(std::string("SOURCE ") + kPassword +
                  " /MOUNT\r\nSource-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n",
              run->caster.Request(0));
    EXPECT_TRUE(stream == run->caster.Received(0))
        << run->caster.Received(0).size() << " bytes, not the stream";
    EXPECT_EQ("\r\nB\r\n", run->source.Received(0));
    run->child->Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(run->child->WaitForExit(kDeadlineSeconds, &code));
    EXPECT_EQ(0, code);
    if (!run->c->protocol) continue;
    const std::string header =
        "Brindlewagoner, Version 1.6\r\nsource :\r\n\tIP :\t127.0.0.1\r\n\tPort :\t" +
        std::to_string(run->source.port()) + "\r\ncaster :\r\n\tIP :\t127.0.0.1\r\n\tPort :\t" +
        std::to_string(run->caster.port()) +
        "\r\nmountpoint :\tMOUNT\r\n\r\nattempts to connect : 0 in 1 second(s) interval(s)"
        "\r\n\r\n\r\n";
    const std::string content = ReadWholeFile(run->dir.File("protocol.txt"));
    ASSERT_EQ(header, content.substr(0, header.size()));
    Events events;
    std::string error;
    ASSERT_TRUE(ParseRecords(content, header.size(), &events, &error)) << error << "\n" << content;
    EXPECT_EQ((Events{"startime", kSourceUp, kFirst, kCasterUp, kUserEnd}), events) << Join(events);
  }
}

// A rotation by copy and truncate under a running relay: the next record
// starts at offset 0, with no run of NUL bytes before it.
TEST(RelayE2eTest, RecordsAfterATruncationFromOutsideStartAtOffsetZero) {
  FakeSource source;
  FakeCaster caster;
  // A source that closes at once: two records every cycle, 0.1 s apart on
  // the fast clock.
  source.SetScript(SourceScript::CloseAtOnce());
  TempDir dir;
  const std::string protocol = dir.File("protocol.txt");
  ChildProcess child(FastClockBinaryPath(), RelayArgs(source.port(), caster.port(), protocol));
  ASSERT_TRUE(WaitForEventRun(protocol, {kSourceUp, "source connection lost"}, kDeadlineSeconds))
      << child.Output();

  ASSERT_EQ(0, ::truncate(protocol.c_str(), 0));
  Events events;
  std::string error;
  // Records of the main thread after the truncation.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ParseRecords(ReadWholeFile(protocol), 0, &events, &error) && events.size() >= 3;
      },
      kDeadlineSeconds))
      << error;
  child.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);

  const std::string content = ReadWholeFile(protocol);
  EXPECT_EQ(std::string::npos, content.find('\0'));
  ASSERT_TRUE(ParseRecords(content, 0, &events, &error)) << error;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(kUserEnd, events.back());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i] == kSourceUp || events[i] == "source connection lost") << Join(events);
  }
}

}  // namespace
