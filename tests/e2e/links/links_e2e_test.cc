// The links of the real binary against fake peers on 127.0.0.1: the initial
// string, the attempt count, the give-up paths, the bounded connect, the login
// request, refusals, the login reply in pieces and its bound, and the caster's
// text neutralised. Runs with long pauses use the fast-clock binary, whose
// clock and socket timeouts run 100 times faster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "full_listener.h"
#include "links_e2e_helpers.h"

namespace {

const char kInitialString[] = "\x0D\x0A\x42\x0D\x0A";
const std::string kAgentLines = "Source-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n";

TEST(SourceLinkE2E, SourceReceivesOnlyTheInitialStringAfterEveryConnection) {
  // A silent source: the relay drops it after 20 s without a first packet and
  // connects again.
  FakeSource source;
  ASSERT_TRUE(source.bound());
  int casterPort = UnusedPort();
  ChildProcess child(FastClockBinaryPath(), RelayArgs(source.port(), casterPort));
  ASSERT_TRUE(source.WaitForConnections(3, kDeadlineSeconds)) << child.Output();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(source.WaitForPeerClose(i, kDeadlineSeconds)) << i;
    EXPECT_EQ(kInitialString, source.Received(i)) << i;
  }
}

TEST(SourceLinkE2E, SourceReceivesOnlyTheInitialStringWhileItsDataIsRelayed) {
  // The source sends, the caster logs in and receives; when the source closes,
  // both links are rebuilt.
  FakeSource source;
  source.SetScript(SourceScript::CloseAfter(3000, 7, 500, 10));
  FakeCaster caster;
  ASSERT_TRUE(source.bound() && caster.bound());
  ChildProcess child(FastClockBinaryPath(), RelayArgs(source.port(), caster.port()));
  ASSERT_TRUE(source.WaitForConnections(2, kDeadlineSeconds)) << child.Output();
  ASSERT_TRUE(source.WaitForPeerClose(0, kDeadlineSeconds));
  EXPECT_EQ(kInitialString, source.Received(0));
  EXPECT_TRUE(caster.WaitForConnections(1, kDeadlineSeconds)) << child.Output();
}

TEST(SourceLinkE2E, SuccessLineNamesTheThirdAttempt) {
  FakeSource source(0, /*listenNow=*/false);
  ASSERT_TRUE(source.bound());
  ChildProcess child(FastClockBinaryPath(), RelayArgs(source.port(), UnusedPort(), "0:100"));
  const std::string head = "connect to source ...\n";
  // Stopped in the pause after the second failed attempt, the relay waits
  // while the source starts listening: its third attempt finds it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = child.Output();
        std::size_t at = out.find(head);
        if (at == std::string::npos || !IsGlyphs(out.substr(at + head.size()), 2)) return false;
        child.Signal(SIGSTOP);
        WaitUntil([&] { return ProcessState(child.pid()) == 'T'; }, 2.0);
        if (InSystemCall(child.pid(), SYS_clock_nanosleep) ||
            InSystemCall(child.pid(), SYS_nanosleep)) {
          return true;
        }
        child.Signal(SIGCONT);
        return false;
      },
      kDeadlineSeconds))
      << child.Output();
  ASSERT_TRUE(IsGlyphs(child.Output().substr(child.Output().find(head) + head.size()), 2))
      << "a third attempt came before the stop";
  ASSERT_TRUE(source.StartListening());
  child.Signal(SIGCONT);
  const std::string success = "source connection successful after 3 attempt(s)\n\n";
  ASSERT_TRUE(child.WaitForOutput(success, kDeadlineSeconds)) << child.Output();
  std::string out = child.Output();
  std::size_t at = out.find(head) + head.size();
  EXPECT_TRUE(IsGlyphs(out.substr(at, out.find(success) - at), 2)) << out;
  ASSERT_TRUE(source.WaitForReceived(0, 5, kDeadlineSeconds));
  EXPECT_EQ(kInitialString, source.Received(0));
}

TEST(SourceLinkE2E, GivesUpAfterTheAttemptsWithTheRecordAlreadyWritten) {
  TempDir dir;
  std::string protocol = dir.File("protocol.txt");
  Args args = RelayArgs(UnusedPort(), UnusedPort(), "1:1");
  args.insert(args.end(), {"-p", protocol});
  ChildProcess child(FastClockBinaryPath(), args);
  ASSERT_TRUE(child.WaitForOutput("ERROR :\tconnection to source", kDeadlineSeconds))
      << child.Output();
  EXPECT_NE(std::string::npos,
            ReadWholeFile(protocol).find(StoredRecord("could not connect to source")));
  const std::string lines =
      "ERROR :\tconnection to source failed after 1 attempt(s) in 1 s intervals\n\npress enter\n";
  ASSERT_TRUE(child.WaitForOutput(lines, kDeadlineSeconds)) << child.Output();
  std::string out = child.Output();
  EXPECT_EQ(out.size(), out.find(lines) + lines.size()) << out;
  ExpectWaitForReturnThenExit(child);
}

TEST(SourceLinkE2E, LeadingZerosAreShownAsTypedAndConnectToTheLoopback) {
  FakeSource source;
  ASSERT_TRUE(source.bound());
  ChildProcess child(FastClockBinaryPath(),
                     {"-q", "127.000.000.001:" + std::to_string(source.port()), "-c",
                      LoopbackAddress(UnusedPort()) + ":MOUNT", "-r", "0:1"});
  ASSERT_TRUE(child.WaitForOutput("source :\n\tIP :\t127.000.000.001\n", kDeadlineSeconds))
      << child.Output();
  ASSERT_TRUE(source.WaitForReceived(0, 5, kDeadlineSeconds)) << child.Output();
  EXPECT_EQ(kInitialString, source.Received(0));
  EXPECT_TRUE(
      child.WaitForOutput("source connection successful after 1 attempt(s)\n", kDeadlineSeconds));
}

TEST(SourceLinkE2E, InterruptDuringAConnectToAHostThatDropsSynsEndsAtOnce) {
  FullListener silent;
  ASSERT_TRUE(silent.ready()) << "the accept queue could not be filled";
  TempDir dir;
  std::string protocol = dir.File("protocol.txt");
  Args args = RelayArgs(silent.port(), UnusedPort());
  args.insert(args.end(), {"-p", protocol});
  ChildProcess child(BinaryPath(), args);
  ASSERT_TRUE(child.WaitForOutput("connect to source ...\n", kDeadlineSeconds)) << child.Output();
  // Well inside the attempt's 21 s.
  ASSERT_FALSE(child.WaitForExit(0.5, nullptr));
  SteadyClock::time_point signalled = SteadyClock::now();
  child.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_LT(Since(signalled), 2.0);
  EXPECT_EQ(0, code);
  EXPECT_NE(std::string::npos,
            ReadWholeFile(protocol).find(StoredRecord("program terminated by user")));
}

// A source that keeps sending, so that every cycle reaches the caster login.
class CasterLinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    source.SetScript(SourceScript::Stream(3, 0, 200, 10));
    ASSERT_TRUE(source.bound());
    ASSERT_TRUE(caster.bound());
  }
  FakeSource source;
  FakeCaster caster;
  TempDir dir;
};

TEST_F(CasterLinkE2E, RequestHoldsTheExactLoginBytesAndDataFollowsTheAcceptedLogin) {
  struct {
    std::string casterArgument;  // after host:port
    std::string firstLine;
  } cases[] = {
      {":MOUNT:pw", "SOURCE pw /MOUNT\r\n"},
      {":MOUNT", "SOURCE  /MOUNT\r\n"},
      {":MOUNT:", "SOURCE  /MOUNT\r\n"},
      {"::a:b", "SOURCE a:b /\r\n"},
  };
  for (const auto& c : cases) {
    FakeCaster oneCaster;
    ASSERT_TRUE(oneCaster.bound());
    ChildProcess child(FastClockBinaryPath(),
                       {"-q", LoopbackAddress(source.port()), "-c",
                        LoopbackAddress(oneCaster.port()) + c.casterArgument, "-r", "0:1"});
    ASSERT_TRUE(oneCaster.WaitForRequest(0, kDeadlineSeconds)) << c.casterArgument;
    EXPECT_EQ(c.firstLine + kAgentLines, oneCaster.Request(0)) << c.casterArgument;
    EXPECT_TRUE(oneCaster.WaitForReceived(0, 1000, kDeadlineSeconds)) << c.casterArgument;
    EXPECT_TRUE(child.WaitForOutput("caster connection successful after 1 attempt(s)\n\n",
                                    kDeadlineSeconds));
    EXPECT_EQ(1, oneCaster.ConnectionCount()) << c.casterArgument;
  }
}

TEST_F(CasterLinkE2E, RefusedLoginIsShownRecordedAndRetriedAfterThePause) {
  caster.SetScriptFor(0, CasterScript::Reply("ERROR - Bad Password\r\n"));
  std::string protocol = dir.File("protocol.txt");
  Args args = RelayArgs(source.port(), caster.port());
  args.insert(args.end(), {"-p", protocol});
  ChildProcess child(FastClockBinaryPath(), args);
  ASSERT_TRUE(caster.WaitForPeerClose(0, kDeadlineSeconds)) << child.Output();
  SteadyClock::time_point closed = SteadyClock::now();
  ASSERT_TRUE(caster.WaitForConnections(2, kDeadlineSeconds)) << child.Output();
  // 30 s of the fast clock are 0.3 s; without the pause it would be at once.
  EXPECT_GE(Since(closed), 0.15);
  ASSERT_TRUE(caster.WaitForReceived(1, 1000, kDeadlineSeconds)) << child.Output();
  EXPECT_TRUE(caster.Received(0).empty());
  const std::string connected =
      "connect to caster ...\ncaster connection successful after 1 attempt(s)\n\n";
  std::string out = child.Output();
  std::size_t refusal = out.find(connected + "ERROR - Bad Password\r\n\n");
  ASSERT_NE(std::string::npos, refusal) << out;
  EXPECT_NE(std::string::npos, out.find(connected, refusal + connected.size())) << out;
  EXPECT_NE(std::string::npos, ReadWholeFile(protocol).find(
                                   StoredRecord("casters  response :\tERROR - Bad Password\r\n")));
}

TEST_F(CasterLinkE2E, SilentCasterIsRefusedAfterTheReplyBound) {
  caster.SetScriptFor(0, CasterScript::Silent());
  std::string protocol = dir.File("protocol.txt");
  Args args = RelayArgs(source.port(), caster.port());
  args.insert(args.end(), {"-p", protocol});
  ChildProcess child(FastClockBinaryPath(), args);
  ASSERT_TRUE(caster.WaitForRequest(0, kDeadlineSeconds)) << child.Output();
  SteadyClock::time_point requested = SteadyClock::now();
  ASSERT_TRUE(caster.WaitForPeerClose(0, kDeadlineSeconds)) << child.Output();
  // The 20-s bound on the reply is 0.2 s here.
  EXPECT_GE(Since(requested), 0.1);
  ASSERT_TRUE(caster.WaitForReceived(1, 1000, kDeadlineSeconds)) << child.Output();
  // The empty reply shows as an empty line.
  EXPECT_NE(std::string::npos,
            child.Output().find("caster connection successful after 1 attempt(s)\n\n\n"))
      << child.Output();
  EXPECT_NE(std::string::npos, ReadWholeFile(protocol).find(StoredRecord("casters  response :\t")));
}

TEST_F(CasterLinkE2E, ReplyInPiecesIsAcceptedOnTheFirstTry) {
  // 50 ms apart: up to 550 ms for a reply, beyond the fast clock's 0.2-s bound.
  const std::vector<std::vector<std::string>> replies = {
      {"ICY 200 O", "K\r\n"},
      {"ICY 200 ", "OK", "\r\n"},
      {"I", "C", "Y", " ", "2", "0", "0", " ", "O", "K", "\r", "\n"},
  };
  struct Run {
    FakeCaster caster;
    std::unique_ptr<ChildProcess> child;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& pieces : replies) {
    auto run = std::make_unique<Run>();
    ASSERT_TRUE(run->caster.bound());
    run->caster.SetScript(CasterScript::ReplyInPieces(pieces, 50));
    run->child =
        std::make_unique<ChildProcess>(BinaryPath(), RelayArgs(source.port(), run->caster.port()));
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = *runs[i];
    ASSERT_TRUE(run.caster.WaitForReceived(0, 1000, kDeadlineSeconds))
        << replies[i].size() << " pieces\n"
        << run.child->Output();
    EXPECT_EQ(1, run.caster.ConnectionCount()) << replies[i].size() << " pieces";
    EXPECT_EQ("ICY 200 OK\r\n", run.caster.Record(0).sent) << replies[i].size() << " pieces";
    const std::string connected =
        "connect to caster ...\ncaster connection successful after 1 attempt(s)\n\n";
    std::string out = run.child->Output();
    std::size_t at = out.find(connected);
    ASSERT_NE(std::string::npos, at) << out;
    // Nothing is shown after the accepted login but the relay's own lines.
    EXPECT_EQ(std::string::npos, out.find("ICY", at)) << out;
  }
}

TEST_F(CasterLinkE2E, RefusalsInPiecesAreShownAndRecordedWhole) {
  struct {
    const char* name;
    CasterScript script;
    std::string shown;
  } cases[] = {
      {"two pieces", CasterScript::ReplyInPieces({"ERROR - Bad", " Password\r\n"}, 50),
       "ERROR - Bad Password\r\n"},
      // No line end and no close: refused once the bound for the reply has passed.
      {"a partial reply, then nothing", CasterScript::Reply("ICY 200 O"), "ICY 200 O"},
      // A 0 byte hides nothing after it; the text before it is what is judged.
      {"a 0 byte first", CasterScript::Reply(std::string("\0ICY 200 OK\r\n", 13)),
       "\\x00ICY 200 OK\r\n"},
      {"a 0 byte in the status",
       CasterScript::ReplyInPieces({std::string("ICY\0 200", 8), std::string(" OK\0\r\n", 6)}, 50),
       "ICY\\x00 200 OK\\x00\r\n"},
  };
  for (const auto& c : cases) {
    FakeCaster oneCaster;
    ASSERT_TRUE(oneCaster.bound());
    oneCaster.SetScriptFor(0, c.script);
    TempDir caseDir;
    std::string protocol = caseDir.File("protocol.txt");
    Args args = RelayArgs(source.port(), oneCaster.port());
    args.insert(args.end(), {"-p", protocol});
    ChildProcess child(FastClockBinaryPath(), args);
    ASSERT_TRUE(oneCaster.WaitForReceived(1, 1000, kDeadlineSeconds)) << c.name << "\n"
                                                                      << child.Output();
    EXPECT_EQ(2, oneCaster.ConnectionCount()) << c.name;
    EXPECT_TRUE(oneCaster.Received(0).empty()) << c.name;
    const std::string connected = "caster connection successful after 1 attempt(s)\n\n";
    std::string out = child.Output();
    EXPECT_NE(std::string::npos, out.find(connected + c.shown + "\n" + "\t")) << c.name << "\n"
                                                                              << out;
    EXPECT_NE(std::string::npos,
              ReadWholeFile(protocol).find(StoredRecord("casters  response :\t" + c.shown)))
        << c.name;
  }
}

TEST_F(CasterLinkE2E, ControlBytesOfAReplyReachTheConsoleAndTheRecordOnlyAsHex) {
  caster.SetScriptFor(0, CasterScript::Reply("a\x1b[2Jb\x07"
                                             "c\x9b"
                                             "2Jd\xc2\x9b"
                                             "e\xff"
                                             "f\rERROR - relaying\r\n"));
  std::string protocol = dir.File("protocol.txt");
  Args args = RelayArgs(source.port(), caster.port());
  args.insert(args.end(), {"-p", protocol});
  ChildProcess child(FastClockBinaryPath(), args);
  ASSERT_TRUE(caster.WaitForReceived(1, 1000, kDeadlineSeconds)) << child.Output();
  const std::string shown = "a\\x1b[2Jb\\x07c\\x9b2Jd\\xc2\\x9be\\xfff\\x0dERROR - relaying\r\n";
  std::string out = child.Output();
  EXPECT_NE(std::string::npos,
            out.find("caster connection successful after 1 attempt(s)\n\n" + shown + "\n"))
      << out;
  std::string file = ReadWholeFile(protocol);
  EXPECT_NE(std::string::npos, file.find(StoredRecord("casters  response :\t" + shown))) << file;
  for (const std::string* text : {&out, &file}) {
    for (char raw : {'\x1b', '\x07', '\x9b', '\xc2', '\xff'}) {
      EXPECT_EQ(std::string::npos, text->find(raw)) << static_cast<int>(raw);
    }
  }
  // The only CRs: the reply's line end, and in the file the stored line ends.
  EXPECT_EQ(std::string::npos, out.find("f\r"));
  EXPECT_EQ(std::string::npos, file.find("f\r"));
}

TEST_F(CasterLinkE2E, ConnectToACasterThatDropsSynsGivesUpAfterTheBound) {
  FullListener silent;
  ASSERT_TRUE(silent.ready()) << "the accept queue could not be filled";
  ChildProcess child(FastClockBinaryPath(), RelayArgs(source.port(), silent.port(), "2:1"));
  ASSERT_TRUE(child.WaitForOutput("connect to caster ...\n", kDeadlineSeconds)) << child.Output();
  SteadyClock::time_point start = SteadyClock::now();
  const std::string lines =
      "ERROR :\tconnection to caster failed after 2 attempt(s) in 1 s intervals\n\npress enter\n";
  // Each attempt gives up after 21 s, 0.21 s here; a blocking connect would
  // wait over two minutes.
  ASSERT_TRUE(child.WaitForOutput(lines, kDeadlineSeconds)) << child.Output();
  EXPECT_GE(Since(start), 0.4);
  ExpectWaitForReturnThenExit(child);
}

TEST_F(CasterLinkE2E, GivesUpWhenTheCasterCannotBeReached) {
  std::string protocol = dir.File("protocol.txt");
  Args args = RelayArgs(source.port(), UnusedPort(), "2:1");
  args.insert(args.end(), {"-p", protocol});
  ChildProcess child(FastClockBinaryPath(), args);
  const std::string lines =
      "ERROR :\tconnection to caster failed after 2 attempt(s) in 1 s intervals\n\npress enter\n";
  ASSERT_TRUE(child.WaitForOutput(lines, kDeadlineSeconds)) << child.Output();
  ExpectWaitForReturnThenExit(child);
  EXPECT_NE(std::string::npos,
            ReadWholeFile(protocol).find(StoredRecord("could not connect to caster")));
  // Nothing read from the source while the caster was away was sent back.
  EXPECT_EQ(kInitialString, source.Received(0));
}

}  // namespace
