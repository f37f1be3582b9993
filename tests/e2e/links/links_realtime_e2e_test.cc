// The links of the shipped binary in real time, where a bound of the kernel or
// the process itself is what is tested and no clock can be sped up: a connect
// to a host that drops SYNs, a relay paused in the middle of a blocked send,
// and a caster that vanishes without a reset (two network namespaces joined
// by a veth pair, whose caster end is set down).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "full_listener.h"
#include "links_e2e_helpers.h"
#include "net_namespace.h"

namespace {

const char kCasterLost[] = "ERROR : caster connection lost, try to reconnect\n";

// Whether `received` is one contiguous slice of the stream of `seed` (within
// its first `streamBytes`); `*offset` tells where it begins.
::testing::AssertionResult IsStreamSlice(const std::string& received, uint32_t seed,
                                         size_t streamBytes, size_t* offset) {
  constexpr size_t kAnchorBytes = 64;
  if (received.size() < kAnchorBytes) return ::testing::AssertionFailure() << "too few bytes";
  const std::string stream = StreamBytes(seed, 0, streamBytes);
  *offset = stream.find(received.substr(0, kAnchorBytes));
  if (*offset == std::string::npos) {
    return ::testing::AssertionFailure() << "the first bytes are nowhere in the stream";
  }
  if (stream.compare(*offset, received.size(), received) != 0) {
    return ::testing::AssertionFailure()
           << received.size() << " bytes from stream offset " << *offset << " differ";
  }
  return ::testing::AssertionSuccess();
}

TEST(SourceLinkRealtimeE2E, EachAttemptAtAHostThatDropsSynsGivesUpAfter21Seconds) {
  FullListener silent;
  ASSERT_TRUE(silent.ready()) << "the accept queue could not be filled";
  ChildProcess child(BinaryPath(), RelayArgs(silent.port(), UnusedPort(), "2:1"));
  const std::string head = "connect to source ...\n";
  ASSERT_TRUE(child.WaitForOutput(head, kDeadlineSeconds)) << child.Output();
  const SteadyClock::time_point start = SteadyClock::now();
  // The indicator steps right after a failed attempt, before its pause.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = child.Output();
        return out.size() > out.find(head) + head.size();
      },
      30.0))
      << child.Output();
  const double firstAttempt = Since(start);
  EXPECT_GE(firstAttempt, 20.0);
  EXPECT_LE(firstAttempt, 21.5);
  const std::string lines =
      "ERROR :\tconnection to source failed after 2 attempt(s) in 1 s intervals\n\npress enter\n";
  ASSERT_TRUE(child.WaitForOutput(lines, 40.0)) << child.Output();
  // Two attempts of 21 s, each followed by its pause of about 1 s.
  EXPECT_NEAR(44.0, Since(start), 2.0);
  std::string out = child.Output();
  std::size_t at = out.find(head) + head.size();
  EXPECT_TRUE(IsGlyphs(out.substr(at, out.find(lines) - at), 2)) << out;
  ExpectWaitForReturnThenExit(child);
}

TEST(RelayRealtimeE2E, ARelayPausedDuringABlockedSendGoesOnWithoutLosingTheCaster) {
  constexpr uint32_t kSeed = 17;
  FakeSource source;
  // 50,000 bytes a second.
  source.SetScript(SourceScript::Stream(kSeed, 0, 5000, 100));
  // 2,000 bytes every 100 ms through a small window, in segments of an
  // Ethernet's size: the relay's send buffer fills and its sends wait.
  FakeCaster caster(0, 4096, true, "127.0.0.1", 1460);
  caster.SetScript(CasterScript::AcceptThenReadSlowly(2000, 100));
  ASSERT_TRUE(source.bound() && caster.bound());
  ChildProcess child(BinaryPath(), RelayArgs(source.port(), caster.port()));
  ASSERT_TRUE(caster.WaitForReceived(0, 20000, 30.0)) << child.Output();
  ASSERT_TRUE(WaitUntil([&] { return WaitsToSend(child.pid()); }, 30.0))
      << "the relay never waited in a send; it is in "
      << ReadWholeFile("/proc/" + std::to_string(child.pid()) + "/wchan");

  child.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t before = caster.Record(0).receivedCount;
  child.Signal(SIGCONT);

  // Four seconds more of the caster's reading.
  ASSERT_TRUE(caster.WaitForReceived(0, before + 80000, 30.0)) << child.Output();
  EXPECT_EQ(std::string::npos, child.Output().find(kCasterLost)) << child.Output();
  EXPECT_EQ(1, caster.ConnectionCount());
  EXPECT_EQ(1, source.ConnectionCount());

  // The interrupt ends it while it waits in a send.
  child.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
  size_t offset = 0;
  EXPECT_TRUE(IsStreamSlice(caster.Received(0), kSeed, source.Record(0).sentCount, &offset));
}

// Runs `ip` with `args`; its exit code, or -1 when it did not end in time.
int RunIp(const Args& args) {
  return RunToEnd("ip", args, kDeadlineSeconds);
}

// A network namespace of this process's own, joined to the root one by a veth
// pair with two private addresses (of the block reserved for benchmarks),
// named after the process so runs on one machine do not meet. Deleted with
// its link on every path.
class VethNamespace {
 public:
  VethNamespace() {
    const int id = static_cast<int>(getpid());
    name_ = "bwns" + std::to_string(id);
    rootLink_ = "bwr" + std::to_string(id);
    nsLink_ = "bwn" + std::to_string(id);
    // One /30 of 198.18.0.0/15 per process.
    const int base = (id % 32768) * 4;
    const std::string net =
        "198." + std::to_string(18 + base / 65536) + "." + std::to_string(base / 256 % 256) + ".";
    rootAddress_ = net + std::to_string(base % 256 + 1);
    nsAddress_ = net + std::to_string(base % 256 + 2);
    const std::vector<Args> steps = {
        {"netns", "add", name_},
        {"link", "add", rootLink_, "type", "veth", "peer", "name", nsLink_, "netns", name_},
        {"addr", "add", rootAddress_ + "/30", "dev", rootLink_},
        {"link", "set", rootLink_, "up"},
        {"-n", name_, "addr", "add", nsAddress_ + "/30", "dev", nsLink_},
        {"-n", name_, "link", "set", nsLink_, "up"},
        {"-n", name_, "link", "set", "lo", "up"},
    };
    made_ = RunIpSteps(steps, kDeadlineSeconds, &error_);
  }
  ~VethNamespace() {
    RunIp({"link", "del", rootLink_});
    RunIp({"netns", "del", name_});
  }
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& rootAddress() const { return rootAddress_; }
  // The root end of the link down or up again.
  bool SetRootEnd(bool up) { return RunIp({"link", "set", rootLink_, up ? "up" : "down"}) == 0; }

  // A fake source listening on 127.0.0.1 inside the namespace: made on a
  // thread that has entered it (its sockets stay there).
  std::unique_ptr<FakeSource> MakeSource() {
    std::unique_ptr<FakeSource> source;
    InNetNamespace(name_, [&] { source = std::make_unique<FakeSource>(); });
    return source;
  }

 private:
  std::string name_;
  std::string rootLink_;
  std::string nsLink_;
  std::string rootAddress_;
  std::string nsAddress_;
  std::string error_;
  bool made_ = false;
};

// A caster that vanishes without a reset is noticed within the 50-s bound of
// unacknowledged data, or sooner: a stream faster than the send buffer holds
// for 30 s fills it, and the block that waits then has its 20-s bound.
struct VanishCase {
  const char* name;
  size_t chunkBytes;  // every 10 ms
  double noticedFrom, noticedTo;
};

class CasterVanishesTest : public ::testing::TestWithParam<VanishCase> {};

TEST_P(CasterVanishesTest, ACasterThatVanishesSilentlyIsLostWithinTheUnacknowledgedDataBound) {
  constexpr uint32_t kSeed = 23;
  const VanishCase& c = GetParam();
  VethNamespace net;
  if (!net.made()) {
    GTEST_SKIP() << "network namespaces cannot be made here (root and iproute2 are needed): "
                 << net.error();
  }
  // The relay and its source in the namespace, the caster across the link.
  FakeCaster caster(0, 0, true, net.rootAddress());
  ASSERT_TRUE(caster.bound());
  std::unique_ptr<FakeSource> source = net.MakeSource();
  ASSERT_TRUE(source != nullptr && source->bound());
  source->SetScript(SourceScript::Stream(kSeed, 0, c.chunkBytes, 10));
  TempDir dir;
  const std::string protocol = dir.File("protocol.txt");
  ChildProcess child(
      "ip", {"netns", "exec", net.name(), BinaryPath(), "-q", LoopbackAddress(source->port()), "-c",
             net.rootAddress() + ":" + std::to_string(caster.port()) + ":MOUNT:pw", "-r", "0:1",
             "-p", protocol});
  const size_t twoSeconds = c.chunkBytes * 200;
  ASSERT_TRUE(caster.WaitForReceived(0, twoSeconds, 30.0)) << child.Output();

  ASSERT_TRUE(net.SetRootEnd(false));
  const SteadyClock::time_point cut = SteadyClock::now();
  ASSERT_TRUE(child.WaitForOutput(kCasterLost, 70.0)) << child.Output();
  const double noticed = Since(cut);
  // Not at once (no reset came), and within its bound and the next poll.
  EXPECT_GE(noticed, c.noticedFrom);
  EXPECT_LE(noticed, c.noticedTo);
  EXPECT_NE(std::string::npos,
            ReadWholeFile(protocol).find(StoredRecord("caster connection lost")));

  // Back up: the relay logs in again (the old connection is still half-open at
  // the caster) and relays after its 20-s pause.
  ASSERT_TRUE(net.SetRootEnd(true));
  ASSERT_TRUE(caster.WaitForReceived(1, twoSeconds, 60.0)) << child.Output();
  EXPECT_EQ(2, caster.ConnectionCount());
  for (int i = 0; i < 2; ++i) {
    size_t offset = 0;
    EXPECT_TRUE(IsStreamSlice(caster.Received(i), kSeed, source->Record(i).sentCount, &offset))
        << "caster connection " << i;
  }
  child.Signal(SIGTERM);
  int code = -1;
  EXPECT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
}

const VanishCase kVanishCases[] = {
    // 5 KB/s: the send buffer holds far more than 50 s of it.
    {"SlowStreamUnacknowledgedDataBound", 50, 49.5, 51.0},
    // 100 KB/s: the buffer is full within seconds; then 20 s.
    {"FastStreamSendBound", 1000, 20.0, 35.0},
};

void PrintTo(const VanishCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Streams, CasterVanishesTest, ::testing::ValuesIn(kVanishCases),
                         [](const ::testing::TestParamInfo<VanishCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
