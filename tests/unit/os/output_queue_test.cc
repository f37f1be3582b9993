#include "os/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Mode = OutputQueue::Mode;

constexpr std::size_t kCapacity = 8192;
constexpr auto kPatience = std::chrono::seconds(20);  // only ever reached when a test fails

// A pipe of one page, or a Unix stream socket with a small send buffer, whose
// reading end the test reads only when it wants to.
class OutputQueueTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kSocket) {
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
      int size = 4096;
      ASSERT_EQ(0, ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size));
      ASSERT_EQ(0, ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size));
    } else {
      ASSERT_EQ(0, ::pipe2(fds_, O_CLOEXEC));
      ASSERT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
      if (GetParam() == Mode::kNonBlocking) {
        ASSERT_EQ(0, ::fcntl(fds_[1], F_SETFL, O_NONBLOCK));
      }
    }
    queue_ = std::make_unique<OutputQueue>(fds_[1], GetParam(), kCapacity);
  }
  void TearDown() override {
    // A thread stuck in a blocking write is let go by the read end's close.
    ::close(fds_[0]);
    queue_.reset();
    ::close(fds_[1]);
  }

  // Bytes the reader could read now.
  int Unread() {
    int n = -1;
    EXPECT_EQ(0, ::ioctl(fds_[0], FIONREAD, &n));
    return n;
  }

  // Reads exactly `count` bytes, as they come.
  std::string Read(std::size_t count) {
    std::string text;
    auto deadline = Clock::now() + kPatience;
    while (text.size() < count && Clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds_[0], chunk, std::min(sizeof chunk, count - text.size()));
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  bool WaitForDropNotice() {
    auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      if (queue_->TakeDropNotice()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<OutputQueue> queue_;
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

TEST_P(OutputQueueTest, AnOutputThatTakesTheTextHasItWhenWriteReturns) {
  if (GetParam() == Mode::kThreadOnly) GTEST_SKIP() << "the thread writes in the thread-only mode";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_->Write("line\n", 5));
  EXPECT_EQ(15, Unread());
  EXPECT_EQ(0u, queue_->Queued());
  EXPECT_FALSE(queue_->TakeDropNotice());
}

TEST_P(OutputQueueTest, AStalledReaderCostsWholeUnitsInOrderNeverTheWriter) {
  std::string accepted = WriteTwentyUnits(*queue_);
  EXPECT_GE(accepted.size(), kCapacity / 1000 * 1000);  // the buffer is used
  EXPECT_FALSE(queue_->TakeDropNotice());               // not yet written out

  EXPECT_EQ(accepted, Read(accepted.size()));
  EXPECT_TRUE(WaitForDropNotice());
  EXPECT_FALSE(queue_->TakeDropNotice());  // once
  EXPECT_TRUE(queue_->Write("next", 4));
  EXPECT_EQ("next", Read(4));
}

// A unit larger than the whole room never stops later output: dropped alone
// when the output takes nothing, finished whole when it takes a part.
TEST_P(OutputQueueTest, AUnitLargerThanTheRoomNeverStopsLaterOutput) {
  const std::string big(3 * kCapacity, 'T');
  // The output takes a part: the rest follows, whole, and the unit after it,
  // which found no room, is dropped until then.
  ASSERT_TRUE(queue_->Write(big.data(), big.size()));
  EXPECT_FALSE(queue_->Write("late", 4));
  EXPECT_EQ(big, Read(big.size()));
  EXPECT_TRUE(WaitForDropNotice());
  ASSERT_TRUE(queue_->Write("next", 4));
  EXPECT_EQ("next", Read(4));

  // The output is full: the unit is dropped, and later output goes out as
  // soon as the reader makes room.
  std::string filled;
  if (GetParam() == Mode::kThreadOnly) {
    for (int i = 0; i < 1000000 && queue_->Write("f", 1); ++i) filled += 'f';
  } else {
    // Filled behind the queue's back, which holds nothing.
    const bool socket = GetParam() == Mode::kSocket;
    for (int i = 0; i < 1000000; ++i) {
      if ((socket ? ::send(fds_[1], "f", 1, MSG_DONTWAIT) : ::write(fds_[1], "f", 1)) != 1) break;
      filled += 'f';
    }
    EXPECT_EQ(0u, queue_->Queued());
  }
  EXPECT_FALSE(queue_->Write(big.data(), big.size()));
  EXPECT_FALSE(queue_->Write("lost", 4));  // until the output takes bytes again
  EXPECT_EQ(filled, Read(filled.size()));
  EXPECT_TRUE(WaitForDropNotice());
  ASSERT_TRUE(queue_->Write("after", 5));
  EXPECT_EQ("after", Read(5));
}

TEST_P(OutputQueueTest, FinishWaitsForItsDeadlineAtMostAndNothingLaterGoesOut) {
  std::string accepted = WriteTwentyUnits(*queue_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  EXPECT_FALSE(queue_->Finish("END", 3, deadline));  // the reader is stalled
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_LT(Clock::now(), deadline + kPatience);
  EXPECT_FALSE(queue_->Write("late", 4));
  // The last text goes beyond the capacity, after everything before it.
  EXPECT_EQ(accepted + "END", Read(accepted.size() + 3));
}

TEST_P(OutputQueueTest, FinishOnAReaderThatKeepsUpWritesEverythingBeforeItReturns) {
  EXPECT_TRUE(queue_->Write("line\n", 5));
  EXPECT_TRUE(queue_->Finish("\x1b[?25h", 6, Clock::now() + kPatience));
  EXPECT_EQ(11, Unread());
  EXPECT_FALSE(queue_->Write("late", 4));
  EXPECT_EQ("line\n\x1b[?25h", Read(11));
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputQueueTest,
                         ::testing::Values(Mode::kNonBlocking, Mode::kSocket, Mode::kThreadOnly),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           switch (info.param) {
                             case Mode::kNonBlocking:
                               return "Pipe";
                             case Mode::kSocket:
                               return "Socket";
                             case Mode::kThreadOnly:
                               return "BlockingPipe";
                           }
                           return "";
                         });

}  // namespace
