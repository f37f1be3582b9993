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

TEST_F(ProtocolFileTest, FileHeldByAnotherOpenIsLeftUntouched) {
  WriteFile(path_, "held by another run");
  int holder = open(path_.c_str(), O_WRONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));

  EXPECT_FALSE(OpenProtocolFile(path_));
  EXPECT_EQ("held by another run", ReadFile(path_));
  close(holder);

  EXPECT_TRUE(OpenProtocolFile(path_));
  EXPECT_EQ("", ReadFile(path_));
}

TEST_F(ProtocolFileTest, PathsThatCannotBeOpenedFail) {
  EXPECT_FALSE(OpenProtocolFile(""));
  EXPECT_FALSE(OpenProtocolFile(dir_));
  EXPECT_FALSE(OpenProtocolFile(dir_ + "/missing/protocol.txt"));
}

TEST_F(ProtocolFileTest, RecordsWithoutAnOpenFileOrAfterTheCloseAreDropped) {
  LogEvent("nowhere");  // no file yet: nothing happens
  ASSERT_TRUE(OpenProtocolFile(path_));
  LogEventAndClose("startime");
  LogEvent("after the close");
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

  std::string expected = FormatRecord(1688461507, longMessage);
  std::string content = ReadFile(path_);
  ASSERT_EQ(800 * expected.size() + sizeof kRecord - 1, content.size());
  for (std::size_t at = 0; at < 800 * expected.size(); at += expected.size()) {
    ASSERT_EQ(expected, content.substr(at, expected.size())) << "record at " << at;
  }
  EXPECT_EQ(kRecord, content.substr(800 * expected.size()));
}
