#include "output/protocol_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "os/record_file.h"
#include "sample_config.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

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

  WriteProtocolHeader(config);
  LogEvent("source connection successful");

  EXPECT_EQ(std::string("Brindlewagoner, Version 1.6\r\nsource :\r\n\tIP :\t10.0.0.1\r\n"
                        "\tPort :\t5018\r\ncaster :\r\n\tIP :\t127.0.0.1\r\n\tPort :\t2101\r\n"
                        "mountpoint :\tMOUNT\r\n\r\n"
                        "attempts to connect : 3 in 7 second(s) interval(s)\r\n\r\n\r\n") +
                kRecord + "Tue Jul 04 09:05:07 2023\r\n\tsource connection successful\r\n\r\n",
            ReadFile(path_));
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
  EXPECT_EQ("held by another run", ReadFile(path_));
  close(holder);

  // flock on a descriptor open for reading, or for writing: no lock of ours.
  for (int mode : {O_RDONLY, O_WRONLY}) {
    WriteFile(path_, "read by someone");
    int reader = open(path_.c_str(), mode);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, flock(reader, LOCK_EX | LOCK_NB));
    EXPECT_TRUE(OpenProtocolFile(path_)) << mode;
    EXPECT_EQ("", ReadFile(path_));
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
  EXPECT_EQ(kRecord, ReadFile(path_));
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
  std::string content = ReadFile(path_);
  ASSERT_EQ(800 * expected.size() + sizeof kRecord - 1, content.size());
  for (std::size_t at = 0; at < 800 * expected.size(); at += expected.size()) {
    ASSERT_EQ(expected, content.substr(at, expected.size())) << "record at " << at;
  }
  EXPECT_EQ(kRecord, content.substr(800 * expected.size()));
}
