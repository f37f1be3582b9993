#include "os/background_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A writer whose write step the test holds and lets go, and which keeps what
// each step was given.
class BackgroundWriterTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kRoom = 10;

  // Queues `unit` where at most kRoom bytes wait (or the queue is empty),
  // waiting `roomFor` for room.
  static BackgroundWriter::Pushed Push(BackgroundWriter& writer, const std::string& unit,
                                       Clock::duration roomFor = Clock::duration::zero()) {
    const auto fits = [&](const BackgroundWriter::Load& load) {
      return load.queueEmpty || load.queuedBytes + unit.size() <= kRoom;
    };
    return writer.Push(unit, fits,
                       roomFor == Clock::duration::zero() ? BackgroundWriter::Deadline{}
                                                          : Clock::now() + roomFor);
  }
  static Clock::time_point In(std::chrono::milliseconds ms) { return Clock::now() + ms; }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    letGo_.notify_all();
  }
  // Waits until the steps were given `count` texts, 5 s at most.
  bool Began(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return began_.wait_for(lock, std::chrono::seconds(5), [&] { return steps_.size() >= count; });
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // A write step: keeps the text, then waits while held.
  void Step(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    steps_.push_back(text);
    began_.notify_all();
    letGo_.wait(lock, [this] { return !held_; });
  }

  std::mutex mutex_;
  std::condition_variable began_;
  std::condition_variable letGo_;
  bool held_ = false;
  std::vector<std::string> steps_;
  bool ended_ = false;  // set on the writer's thread, read once it is gone
  BackgroundWriter writer_{BackgroundWriter::Take::kOne,
                           [this](const std::string& text) { Step(text); },
                           [this] { ended_ = true; }};
};

// The waits of a stuck step end at their deadline, and a unit that finds no
// room gets in only while it waits for it, once a step has made room.
TEST_F(BackgroundWriterTest, WaitsEndAtTheirDeadlineWhileAStepIsStuckAndRoomComesWithProgress) {
  Hold();
  const auto first = Push(writer_, "first");
  EXPECT_TRUE(first.wasIdle);
  ASSERT_TRUE(Began(1));
  EXPECT_FALSE(Push(writer_, "second").wasIdle);
  EXPECT_EQ(0u, Push(writer_, "no room!").number);  // 6 + 8 bytes
  EXPECT_FALSE(writer_.WaitWritten(first.number, In(std::chrono::milliseconds(20))));
  EXPECT_FALSE(writer_.WaitIdle(In(std::chrono::milliseconds(20))));
  // Let go while the third waits for room: the second's step makes it.
  LetGo();
  const auto third = Push(writer_, "room now", std::chrono::seconds(5));
  EXPECT_EQ(3u, third.number);
  EXPECT_TRUE(writer_.WaitWritten(third.number, In(std::chrono::seconds(5))));
  EXPECT_TRUE(writer_.WaitIdle(In(std::chrono::seconds(5))));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "room now"}), Steps());
  EXPECT_FALSE(ended_);
}

// The last unit goes beyond the room, after everything queued, and only then
// the end step; the writer is idle only once its thread is gone.
TEST_F(BackgroundWriterTest, CloseWritesTheLastUnitBeyondTheRoomThenEndsAndRefusesMore) {
  Hold();
  Push(writer_, "one");
  ASSERT_TRUE(Began(1));
  Push(writer_, "two");
  writer_.Close("the last unit, far beyond the room");
  const auto always = [](const BackgroundWriter::Load&) { return true; };
  EXPECT_EQ(0u, writer_.Push("late", always, BackgroundWriter::Deadline{}).number);
  EXPECT_FALSE(writer_.WaitIdle(In(std::chrono::milliseconds(20))));
  LetGo();
  ASSERT_TRUE(writer_.WaitIdle(In(std::chrono::seconds(5))));
  EXPECT_TRUE(ended_);
  EXPECT_EQ((std::vector<std::string>{"one", "two", "the last unit, far beyond the room"}),
            Steps());
}

// Everything that waits goes to one step; what is given up counts as written
// once the step before it is done, not sooner, and the last unit stays when
// asked.
TEST_F(BackgroundWriterTest, TakeAllWritesWhatWaitsAsOneTextAndADiscardKeepsOnlyTheLast) {
  BackgroundWriter all(BackgroundWriter::Take::kAll, [this](const std::string& text) { Step(text); });
  Hold();
  Push(all, "a");
  ASSERT_TRUE(Began(1));
  Push(all, "b");
  Push(all, "c");
  Push(all, "d");
  EXPECT_EQ(3u, all.CurrentLoad().queuedBytes);
  EXPECT_EQ(1u, all.CurrentLoad().writingBytes);
  LetGo();
  ASSERT_TRUE(all.WaitIdle(In(std::chrono::seconds(5))));
  Hold();
  const auto e = Push(all, "e");
  ASSERT_TRUE(Began(3));
  const auto f = Push(all, "f");
  const auto g = Push(all, "g");
  all.DiscardQueued(true);
  EXPECT_EQ(1u, all.CurrentLoad().queuedBytes);
  EXPECT_FALSE(all.WaitWritten(e.number, In(std::chrono::milliseconds(0))));
  EXPECT_FALSE(all.WaitWritten(f.number, In(std::chrono::milliseconds(0))));
  LetGo();
  ASSERT_TRUE(all.WaitWritten(g.number, In(std::chrono::seconds(5))));
  EXPECT_TRUE(all.WaitIdle(In(std::chrono::seconds(5))));
  EXPECT_EQ((std::vector<std::string>{"a", "bcd", "e", "g"}), Steps());
}

}  // namespace
