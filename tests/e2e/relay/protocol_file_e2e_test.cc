// The protocol file of the real binary on file systems that do not take its
// writes: a frozen file system (a loop-mounted ext4 under the build folder,
// frozen with fsfreeze; needs root) and the file size limit. Forwarding and
// the end never wait for the file, and every record in it is whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"

namespace {

using Events = std::vector<std::string>;

constexpr double kDeadlineSeconds = 30.0;
constexpr double kFreezeSeconds = 15.0;

const char kHeaderEnd[] = "second(s) interval(s)\r\n\r\n\r\n";
const char kUserEnd[] = "program terminated by user";
// The records of one relay cycle that ends with the source closing, from the
// loss to the next login.
const Events kCycle = {"source connection lost", "source/caster connection terminated",
                       "source connection successful", "first packet recieved from source",
                       "caster connection successful"};

// The messages of the records after the header. False, with `*error`, when
// the file is not the header and a sequence of whole records.
bool ParseRecords(const std::string& text, Events* events, std::string* error) {
  events->clear();
  std::size_t pos = text.find(kHeaderEnd);
  if (pos == std::string::npos) {
    *error = "no header";
    return false;
  }
  pos += sizeof kHeaderEnd - 1;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n\r\n", pos);
    if (end == std::string::npos || end < pos + 27 || text.compare(pos + 24, 3, "\r\n\t") != 0) {
      *error = "torn record at byte " + std::to_string(pos);
      return false;
    }
    events->push_back(text.substr(pos + 27, end - pos - 27));
    pos = end + 4;
  }
  return true;
}

// Whether `events` are the start, then whole cycles in order, then possibly
// the user's end.
bool AreCyclesInOrder(const Events& events, std::string* error) {
  const Events start = {"startime", "source connection successful",
                        "first packet recieved from source", "caster connection successful"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& expected =
        i < start.size() ? start[i] : kCycle[(i - start.size()) % kCycle.size()];
    if (events[i] != expected && !(events[i] == kUserEnd && i + 1 == events.size())) {
      *error =
          "record " + std::to_string(i) + " is \"" + events[i] + "\", not \"" + expected + "\"";
      return false;
    }
  }
  return true;
}

int CountOf(const Events& events, const std::string& message) {
  int n = 0;
  for (const std::string& e : events) n += e == message ? 1 : 0;
  return n;
}

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A small ext4 file system in an image under the build folder, mounted by a
// loop device; thawed, unmounted and removed by the destructor.
class LoopFileSystem {
 public:
  LoopFileSystem() {
    if (::geteuid() != 0) {
      why_ = "needs root to mount and freeze a file system";
      return;
    }
    for (const char* tool : {"mkfs.ext4", "fsfreeze", "mount", "umount"}) {
      if (!Run(std::string("command -v ") + tool)) {
        why_ = std::string(tool) + " is missing (util-linux, e2fsprogs)";
        return;
      }
    }
    char cwd[4096];
    std::string pattern =
        std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/brindlewagoner-protofile-fs-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      why_ = "cannot make a folder under the build folder";
      return;
    }
    dir_ = pattern;
    const std::string image = ShellQuoted(dir_ + "/image.ext4");
    const std::string mountPoint = ShellQuoted(dir_ + "/mnt");
    if (!Run("truncate -s 16M " + image) || !Run("mkfs.ext4 -q -F " + image) ||
        !Run("mkdir " + mountPoint)) {
      why_ = "cannot make the ext4 image";
      return;
    }
    mounted_ = Run("mount -o loop " + image + " " + mountPoint);
    if (!mounted_) why_ = "cannot mount the image on a loop device";
  }

  ~LoopFileSystem() {
    Thaw();
    if (mounted_) {
      for (int i = 0; i < 50 && !Run("umount " + ShellQuoted(dir_ + "/mnt")); ++i) ::usleep(100000);
    }
    if (!dir_.empty()) Run("rm -rf " + ShellQuoted(dir_));
  }

  // Empty when the file system is mounted; else why it is not.
  const std::string& why() const { return why_; }
  std::string File(const std::string& name) const { return dir_ + "/mnt/" + name; }

  bool Freeze() { return frozen_ = Run("fsfreeze -f " + ShellQuoted(dir_ + "/mnt")); }
  void Thaw() {
    if (frozen_) Run("fsfreeze -u " + ShellQuoted(dir_ + "/mnt"));
    frozen_ = false;
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
  bool frozen_ = false;
};

// A source whose every connection streams for about a second and then
// closes, so the relay goes through a cycle of records about every second.
SourceScript CyclingSource() {
  return SourceScript::CloseAfter(40000, 5, 400, 10);
}

std::vector<std::string> RelayArgs(const FakeSource& source, const FakeCaster& caster,
                                   const std::string& protocol) {
  return {"-q", LoopbackAddress(source.port()),
          "-c", LoopbackAddress(caster.port()) + ":M:pw",
          "-r", "0:1",
          "-p", protocol};
}

class FrozenFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs_.why().empty()) GTEST_SKIP() << "a frozen file system: " << fs_.why();
    source_.SetScript(CyclingSource());
    protocol_ = fs_.File("protocol.txt");
    child_ = std::make_unique<ChildProcess>(FastClockBinaryPath(),
                                            RelayArgs(source_, caster_, protocol_));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ReadWholeFile(protocol_).find("caster connection successful") != std::string::npos;
        },
        kDeadlineSeconds))
        << child_->Output();
  }

  // A relay whose writer waits for the file system can only be reaped after
  // the thaw.
  void TearDown() override { fs_.Thaw(); }

  LoopFileSystem fs_;
  FakeSource source_;
  FakeCaster caster_;
  std::string protocol_;
  std::unique_ptr<ChildProcess> child_;
};

// The relay goes on while the file system is frozen: the caster receives
// data in every second, the links are built again and again; after the thaw
// every record is in the file, whole and in order.
TEST_F(FrozenFileSystemTest, RecordsWaitForTheThawAndForwardingGoesOn) {
  const int connectionsBefore = source_.ConnectionCount();
  ASSERT_TRUE(fs_.Freeze());
  const std::string frozenContent = ReadWholeFile(protocol_);
  // Each second of the freeze brings the caster data.
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; second < kFreezeSeconds; ++second) {
    const auto end = start + std::chrono::seconds(second + 1);
    const std::size_t before = caster_.TotalReceived();
    WaitUntil([&] { return std::chrono::steady_clock::now() >= end; }, 2.0);
    ASSERT_GT(caster_.TotalReceived(), before)
        << "no data reached the caster in second " << second << " of the freeze";
  }
  const int cyclesWhileFrozen = source_.ConnectionCount() - connectionsBefore;
  EXPECT_GE(cyclesWhileFrozen, 3) << "the relay did not build its links again while frozen";
  EXPECT_EQ(frozenContent, ReadWholeFile(protocol_));
  fs_.Thaw();

  // Every cycle's records reach the file, in order, whole.
  Events events;
  std::string error;
  const int cycles = source_.ConnectionCount() - 1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ParseRecords(ReadWholeFile(protocol_), &events, &error) &&
               CountOf(events, "source connection lost") >= cycles;
      },
      kDeadlineSeconds))
      << error << " " << events.size() << " records, " << cycles << " cycles";
  EXPECT_TRUE(AreCyclesInOrder(events, &error)) << error;

  child_->Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child_->WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
  ASSERT_TRUE(ParseRecords(ReadWholeFile(protocol_), &events, &error)) << error;
  EXPECT_TRUE(AreCyclesInOrder(events, &error)) << error;
  EXPECT_EQ(kUserEnd, events.back());
}

// An interrupt while a record waits for the frozen file system: the links go
// down at once, so both peers see the end; the end waits for the writer, and
// after the thaw the file holds every record of the freeze, whole and in
// order, the user's end last.
TEST_F(FrozenFileSystemTest, AnInterruptShutsTheLinksAtOnceAndTheEndWritesEveryRecordAfterTheThaw) {
  const int connectionsBefore = source_.ConnectionCount();
  ASSERT_TRUE(fs_.Freeze());
  // The relay has written records since: its writer is stuck.
  ASSERT_TRUE(source_.WaitForConnections(connectionsBefore + 1, kDeadlineSeconds));
  ASSERT_TRUE(caster_.WaitForConnections(connectionsBefore + 1, kDeadlineSeconds));
  const int sourceIndex = source_.ConnectionCount() - 1;
  const int casterIndex = caster_.ConnectionCount() - 1;
  ASSERT_TRUE(caster_.WaitForReceived(casterIndex, 1, kDeadlineSeconds));

  child_->Signal(SIGTERM);
  const int connections = source_.ConnectionCount();
  EXPECT_TRUE(source_.WaitForPeerClose(sourceIndex, 1.0 * kTimeBoundFactor + 0.5));
  EXPECT_TRUE(caster_.WaitForPeerClose(casterIndex, 1.0 * kTimeBoundFactor + 0.5));
  // The freeze outlasts every bound of the end by far.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  fs_.Thaw();
  int code = -1;
  ASSERT_TRUE(child_->WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
  Events events;
  std::string error;
  ASSERT_TRUE(ParseRecords(ReadWholeFile(protocol_), &events, &error)) << error;
  EXPECT_TRUE(AreCyclesInOrder(events, &error)) << error;
  // Each connection's record but one the signal may have come before.
  EXPECT_GE(CountOf(events, "source connection successful"), connections - 1)
      << events.size() << " records, " << connections << " connections";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(kUserEnd, events.back());
  EXPECT_EQ(1, CountOf(events, kUserEnd));
}

// At the file size limit (ulimit -f) the relay goes on relaying, the file
// ends with its last whole record, and SIGXFSZ ends nothing.
TEST(FileSizeLimitTest, TheRelayGoesOnAndTheFileEndsWithAWholeRecord) {
  FakeSource source;
  FakeCaster caster;
  source.SetScript(CyclingSource());
  TempDir dir;
  const std::string protocol = dir.File("protocol.txt");
  // The header and about ten records.
  constexpr rlim_t kLimitBytes = 1024;
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = kLimitBytes;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  ChildProcess child(FastClockBinaryPath(), RelayArgs(source, caster, protocol));
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));

  // Cycles enough for twice the records the limit takes.
  ASSERT_TRUE(source.WaitForConnections(6, kDeadlineSeconds)) << child.Output();
  ASSERT_TRUE(caster.WaitForConnections(6, kDeadlineSeconds)) << child.Output();
  ASSERT_TRUE(child.Running());
  child.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code));
  EXPECT_EQ(0, code);
  const std::string content = ReadWholeFile(protocol);
  EXPECT_LE(content.size(), kLimitBytes);
  EXPECT_GT(content.size(), kLimitBytes - 80) << "the file is not full";
  // Whole records only; a later record that fits may follow one that did not.
  Events events;
  std::string error;
  ASSERT_TRUE(ParseRecords(content, &events, &error)) << error;
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ("startime", events[0]);
}

}  // namespace
