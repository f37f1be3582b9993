#include "output/protocol_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "os/record_file.h"
#include "sample_config.h"
#include "test_protocol_file.h"

namespace {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh file path in a temporary folder, UTC, and a fake clock.
class ProtocolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    InstallClock(&clock_);
    std::string pattern = ::testing::TempDir() + "protocol_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir_ = pattern;
    path_ = dir_ + "/protocol.txt";
  }
  void TearDown() override {
    CloseProtocolFile();
    InstallClock(nullptr);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  FakeClock clock_;
  std::string dir_;
  std::string path_;
};

constexpr char kRecord[] = "Tue Jul 04 09:05:07 2023\r\n\tstartime\r\n\r\n";

}  // namespace

TEST_F(ProtocolFileTest, RecordIsTimestampTabMessageAndEmptyLineWithCrLf) {
  EXPECT_EQ(kRecord, FormatRecord(1688461507, "startime"));
  EXPECT_EQ("Tue Jul 04 09:05:07 2023\r\n\tcasters  response :\tERROR\r\r\nBad\r\n\r\n",
            FormatRecord(1688461507, "casters  response :\tERROR\r\nBad"));
}

TEST_F(ProtocolFileTest, HeaderHasNoPasswordAndTwoEmptyLinesAfterTheAttempts) {
  RunConfig config = SampleConfig();
  config.attempts = 3;
  config.retryInterval = 7;
  config.protocolPath = path_;
  WriteFile(path_, "old content of an earlier run\n");

  ASSERT_TRUE(WriteProtocolHeader(config));
  LogEvent("source connection successful");

  EXPECT_EQ(std::string("Brindlewagoner, Version 1.6\r\nsource :\r\n\tIP :\t10.0.0.1\r\n"
                        "\tPort :\t5018\r\ncaster :\r\n\tIP :\t127.0.0.1\r\n\tPort :\t2101\r\n"
                        "mountpoint :\tMOUNT\r\n\r\n"
                        "attempts to connect : 3 in 7 second(s) interval(s)\r\n\r\n\r\n") +
                kRecord + "Tue Jul 04 09:05:07 2023\r\n\tsource connection successful\r\n\r\n",
            ReadProtocolFile(path_));
}

// Another run holds a write lock of its open file description; a reader can
// take no lock that keeps the relay out.
TEST_F(ProtocolFileTest, OnlyAnotherWriterHoldsTheFile) {
  WriteFile(path_, "held by another run");
  int holder = open(path_.c_str(), O_WRONLY);
  ASSERT_GE(holder, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(0, fcntl(holder, F_OFD_SETLK, &lock));

  EXPECT_FALSE(OpenProtocolFile(path_));
  EXPECT_EQ("held by another run", ReadProtocolFile(path_));
  close(holder);

  // flock on a descriptor open for reading, or for writing: no lock of ours.
  for (int mode : {O_RDONLY, O_WRONLY}) {
    WriteFile(path_, "read by someone");
    int reader = open(path_.c_str(), mode);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, flock(reader, LOCK_EX | LOCK_NB));
    EXPECT_TRUE(OpenProtocolFile(path_)) << mode;
    EXPECT_EQ("", ReadProtocolFile(path_));
    // A second open of the same file while the first holds it.
    EXPECT_FALSE(OpenRecordFile(path_) >= 0);
    CloseProtocolFile();
    close(reader);
  }
}

TEST_F(ProtocolFileTest, RecordsWithoutAnOpenFileOrAfterTheCloseAreDropped) {
  LogEvent("nowhere");  // no file yet: nothing happens
  ASSERT_TRUE(OpenProtocolFile(path_));
  LogEventAndClose("startime");
  LogEvent("after the close");
  ASSERT_TRUE(WaitForProtocolFile(kProtocolEndSeconds));
  EXPECT_EQ(kRecord, ReadProtocolFile(path_));
}

TEST_F(ProtocolFileTest, ConcurrentRecordsNeverInterleave) {
  ASSERT_TRUE(OpenProtocolFile(path_));
  std::string longMessage(5000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) LogEvent(longMessage);
    });
  }
  for (auto& writer : writers) writer.join();
  LogEventAndClose("startime");
  ASSERT_TRUE(WaitForProtocolFile(kProtocolEndSeconds));

  std::string expected = FormatRecord(1688461507, longMessage);
  std::string content = ReadProtocolFile(path_);
  ASSERT_EQ(800 * expected.size() + sizeof kRecord - 1, content.size());
  for (std::size_t at = 0; at < 800 * expected.size(); at += expected.size()) {
    ASSERT_EQ(expected, content.substr(at, expected.size())) << "record at " << at;
  }
  EXPECT_EQ(kRecord, content.substr(800 * expected.size()));
}

// Paths that a user other than root and the caller could redirect are
// refused and leave their target alone; links and directories of root, and
// sticky directories, serve as before. Needs root (to make another user's
// directories and links).
TEST_F(ProtocolFileTest, OnlyPathsThatNoOtherUserCanRedirectAreOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const uid_t nobody = 65534;
  // The victim: a file of root that the swapped path would lead to.
  const std::string victim = dir_ + "/victim";
  ASSERT_EQ(0, mkdir(victim.c_str(), 0755));
  WriteFile(victim + "/protocol.txt", "root's file\n");
  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    const std::string p = dir_ + "/" + name;
    return mkdir(p.c_str(), mode) == 0 && chmod(p.c_str(), mode) == 0 &&
           chown(p.c_str(), owner, 0) == 0;
  };
  auto makeLink = [&](const std::string& name, const std::string& target, uid_t owner) {
    const std::string p = dir_ + "/" + name;
    return symlink(target.c_str(), p.c_str()) == 0 && lchown(p.c_str(), owner, 0) == 0;
  };
  ASSERT_TRUE(make("nobodys", 0755, nobody));
  ASSERT_TRUE(makeLink("nobodys/logs", victim, nobody));
  ASSERT_TRUE(make("open", 0777, 0));
  ASSERT_TRUE(make("group", 0775, 0));
  ASSERT_TRUE(make("sticky", 01777, 0));
  ASSERT_TRUE(makeLink("sticky/logs", victim, nobody));
  ASSERT_TRUE(makeLink("roots", victim, 0));
  ASSERT_TRUE(make("sticky/mine", 0755, 0));

  struct Case {
    const char* path;  // under dir_
    bool opened;
  } const cases[] = {
      {"nobodys/logs/protocol.txt", false},  // another user's link, swapped in
      {"nobodys/protocol.txt", false},       // in another user's directory
      {"open/protocol.txt", false},          // a directory others may write
      {"group/protocol.txt", false},         // ... or its group
      {"sticky/logs/protocol.txt", false},   // another user's link in /tmp
      {"roots/protocol.txt", true},          // root's link, as /var/run
      {"sticky/protocol.txt", true},         // a file in /tmp
      {"sticky/mine/../mine/protocol.txt", true},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.path;
    EXPECT_EQ(c.opened, OpenProtocolFile(path)) << c.path;
    CloseProtocolFile();
    if (c.opened) {
      EXPECT_EQ("", ReadProtocolFile(path)) << c.path;
    } else {
      EXPECT_EQ("root's file\n", ReadProtocolFile(victim + "/protocol.txt")) << c.path;
    }
    WriteFile(victim + "/protocol.txt", "root's file\n");
  }
  // /var/run, where it is root's link to /run.
  struct stat status;
  if (lstat("/var/run", &status) == 0 && S_ISLNK(status.st_mode) && status.st_uid == 0) {
    char pattern[] = "/run/brindlewagoner-protofile-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string path = std::string("/var") + pattern + "/protocol.txt";
    EXPECT_TRUE(OpenProtocolFile(path)) << path;
    CloseProtocolFile();
    std::remove(path.c_str());
    rmdir(pattern);
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// Undoes a limit of the test whatever way the test ends: the small file
// system unmounted, the file size limit raised again.
struct LimitUndo {
  std::string mountPoint;
  bool limited = false;
  struct rlimit saved = {};
  ~LimitUndo() {
    if (!mountPoint.empty()) {
      umount(mountPoint.c_str());
      rmdir(mountPoint.c_str());
    }
    if (limited) setrlimit(RLIMIT_FSIZE, &saved);
  }
};

// A record that the file takes only in part is cut off again: on a full file
// system and at the file size limit the file ends with the last whole
// record, and a later record that fits still goes in whole.
TEST_F(ProtocolFileTest, ARecordThatDoesNotFitLeavesNothingOfItself) {
  const std::string message(1000, 'm');
  const std::string record = FormatRecord(1688461507, message);
  struct Limit {
    const char* name;
    bool fileSystem;  // a small file system; else the file size limit
  } const limits[] = {{"a full file system", true}, {"the file size limit", false}};
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.name);
    LimitUndo undo;
    std::string dir = dir_;
    if (limit.fileSystem) {
      if (geteuid() != 0) {
        std::cout << "SKIP " << limit.name << ": needs root to mount a small tmpfs\n";
        continue;
      }
      dir = dir_ + "/small";
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      ASSERT_EQ(0, mount("brindlewagoner-protofile", dir.c_str(), "tmpfs", 0, "size=8k,mode=0755"))
          << strerror(errno);
      undo.mountPoint = dir;
    } else {
      // The program ignores SIGXFSZ, so the write fails with EFBIG.
      signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &undo.saved));
      struct rlimit small = undo.saved;
      small.rlim_cur = 8192;
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
      undo.limited = true;
    }
    const std::string path = dir + "/protocol.txt";
    ASSERT_TRUE(OpenProtocolFile(path));
    // 8 KiB take seven records of 1,031 bytes; the eighth and ninth go whole
    // or not at all.
    for (int i = 0; i < 9; ++i) LogEvent(message);
    EXPECT_EQ(7 * record.size(), ReadProtocolFile(path).size());
    LogEvent("startime");  // fits
    CloseProtocolFile();
    const std::string content = ReadProtocolFile(path);
    ASSERT_EQ(7 * record.size() + sizeof kRecord - 1, content.size());
    for (std::size_t at = 0; at < 7 * record.size(); at += record.size()) {
      ASSERT_EQ(record, content.substr(at, record.size())) << "record at " << at;
    }
    EXPECT_EQ(kRecord, content.substr(7 * record.size()));
    std::remove(path.c_str());
  }
}
