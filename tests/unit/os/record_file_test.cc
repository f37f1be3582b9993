#include "os/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

namespace {

// A writer on a pipe whose reader the test controls: a pipe that is full and
// unread stands for a file system that holds every write.
class RecordWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  void TearDown() override {
    if (readFd_ >= 0) close(readFd_);
  }

  // Fills the pipe so that the writer's next write blocks.
  void StopReading() {
    ASSERT_EQ(0, fcntl(writeFd_, F_SETFL, O_NONBLOCK));
    std::string filler(4096, 'f');
    while (write(writeFd_, filler.data(), filler.size()) > 0) filled_ += filler.size();
    ASSERT_EQ(0, fcntl(writeFd_, F_SETFL, 0));
  }

  // Everything written from the start, the filler taken off, until the
  // writer has closed its end.
  std::string ReadToEnd() {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = read(readFd_, buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all.substr(filled_);
  }

  // Runs `step` on a thread of its own; false when it has not returned
  // within 5 s (it was held up by the stalled pipe).
  static bool ReturnsSoon(std::function<void()> step) {
    auto done = std::async(std::launch::async, std::move(step));
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

  int readFd_ = -1;
  int writeFd_ = -1;
  std::size_t filled_ = 0;
};

TEST_F(RecordWriterTest, AStalledFileHoldsUpNoRecordAndGetsThemAllInOrderAfterwards) {
  auto* writer = new RecordWriter(writeFd_);
  StopReading();
  std::string expected;
  // The first record waits its hand-off time; the later ones not at all.
  ASSERT_TRUE(ReturnsSoon([&] {
    for (int i = 0; i < 100; ++i) {
      std::string record = "record " + std::to_string(i) + "\r\n";
      expected += record;
      EXPECT_TRUE(writer->Append(record)) << i;
    }
  }));
  EXPECT_FALSE(writer->Wait(0.1));  // still held
  // The last record comes after every other; later ones are dropped.
  ASSERT_TRUE(ReturnsSoon([&] { writer->Close("the end\r\n"); }));
  EXPECT_FALSE(writer->Append("too late\r\n"));
  expected += "the end\r\n";
  EXPECT_FALSE(writer->Wait(0.1));

  std::string got = ReadToEnd();  // the writer closes its end once done
  EXPECT_EQ(expected, got);
  EXPECT_TRUE(writer->Wait(5.0));
  delete writer;
}

TEST_F(RecordWriterTest, AFullQueueDropsWholeRecordsAndKeepsTheLast) {
  auto* writer = new RecordWriter(writeFd_, 1000);
  StopReading();
  const std::string record(300, 'r');
  // Three in the queue and, once the thread has taken the first, a fourth;
  // the rest does not fit.
  int taken = 0;
  ASSERT_TRUE(ReturnsSoon([&] {
    for (int i = 0; i < 8; ++i) taken += writer->Append(record) ? 1 : 0;
  }));
  EXPECT_GE(taken, 3);
  EXPECT_LE(taken, 4);
  writer->Close("the end");
  std::string expected;
  for (int i = 0; i < taken; ++i) expected += record;
  EXPECT_EQ(expected + "the end", ReadToEnd());
  delete writer;
}

}  // namespace

// A file that takes a record only in part (here: the size limit is reached
// in its middle) ends where that record began, not in the middle of it.
TEST(RecordWriterCutTest, ARecordTheFileTakesOnlyInPartIsCutOffAgain) {
  const std::string path = ::testing::TempDir() + "record_cut_" + std::to_string(::getpid());
  EXPECT_EXIT(
      {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) _exit(2);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 100;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        auto* writer = new RecordWriter(fd);
        for (int i = 0; i < 4; ++i) writer->Append(std::string(30, static_cast<char>('a' + i)));
        writer->Close("");
        _exit(writer->Wait(5.0) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  struct stat status;
  ASSERT_EQ(0, ::stat(path.c_str(), &status));
  EXPECT_EQ(90, status.st_size);  // three whole records, the fourth cut off again
  std::remove(path.c_str());
}
