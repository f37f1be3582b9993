#include "os/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

constexpr std::size_t kCapacity = 8192;

// A pipe of one page that the test reads only when it wants to.
class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::pipe(fds_));
    ASSERT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  }
  void TearDown() override {
    queue_.reset();  // after the test has read what it needs
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Reads until nothing more arrives for 200 ms.
  std::string ReadAvailable() {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      char chunk[4096];
      ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<OutputQueue> queue_ = nullptr;
};

// Units of 1000 bytes, each a different letter.
std::string Unit(int i) {
  return std::string(1000, static_cast<char>('a' + i % 26));
}

// Writes units 0 to 19 without reading; returns the accepted ones, which
// must be the first ones only.
std::string WriteTwentyUnits(OutputQueue& queue) {
  std::string accepted;
  bool dropped = false;
  for (int i = 0; i < 20; ++i) {
    if (!queue.Write(Unit(i).data(), 1000)) {
      dropped = true;
    } else {
      EXPECT_FALSE(dropped) << "unit " << i << " taken after a dropped one";
      accepted += Unit(i);
    }
  }
  EXPECT_TRUE(dropped);
  return accepted;
}

TEST_F(OutputQueueTest, AStalledReaderCostsWholeUnitsNeverTheWriter) {
  queue_ = std::make_unique<OutputQueue>(fds_[1], kCapacity);
  auto start = std::chrono::steady_clock::now();
  std::string accepted = WriteTwentyUnits(*queue_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_GE(accepted.size(), kCapacity / 1000 * 1000);  // the buffer is used
  EXPECT_FALSE(queue_->TakeDropNotice());               // not yet written out

  EXPECT_EQ(accepted, ReadAvailable());  // whole units, in order
  EXPECT_TRUE(queue_->TakeDropNotice());
  EXPECT_FALSE(queue_->TakeDropNotice());  // once
  EXPECT_TRUE(queue_->Write("next", 4));
  EXPECT_EQ("next", ReadAvailable());
}

TEST_F(OutputQueueTest, FinishWaitsAtMostItsBoundAndNothingLaterGoesOut) {
  queue_ = std::make_unique<OutputQueue>(fds_[1], kCapacity);
  std::string accepted = WriteTwentyUnits(*queue_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue_->Finish("END", 3, 0.3));  // the reader is stalled
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(800));
  EXPECT_FALSE(queue_->Write("late", 4));
  EXPECT_EQ(accepted + "END", ReadAvailable());  // the last text, beyond the capacity
}

TEST_F(OutputQueueTest, FinishOnAReaderThatKeepsUpWritesEverythingBeforeItReturns) {
  queue_ = std::make_unique<OutputQueue>(fds_[1], kCapacity);
  EXPECT_TRUE(queue_->Write("line\n", 5));
  EXPECT_TRUE(queue_->Finish("\x1b[?25h", 6, 1.0));
  EXPECT_FALSE(queue_->Write("late", 4));
  EXPECT_EQ("line\n\x1b[?25h", ReadAvailable());
}

}  // namespace
