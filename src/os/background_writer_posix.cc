#include <unistd.h>

#include <algorithm>

#include "os/background_writer.h"
#include "os/signals.h"

BackgroundWriter::BackgroundWriter(Take take, std::function<void(const std::string&)> write,
                                   std::function<void()> atEnd)
    : take_(take), write_(std::move(write)), atEnd_(std::move(atEnd)) {}

BackgroundWriter::~BackgroundWriter() {
  if (!Running()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  stop_ = !closed_;
  wake_.notify_one();
  progress_.wait(lock, [this] { return gone_; });
}

void BackgroundWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  StartLocked();
}

void BackgroundWriter::StartLocked() {
  if (started_.load(std::memory_order_relaxed)) return;
  // Detached: the thread says it is gone, which a forked child never waits for.
  ownerPid_ = static_cast<int>(::getpid());
  StartWriterThread([this] { Run(); }).detach();
  started_.store(true, std::memory_order_release);
}

bool BackgroundWriter::Running() const {
  return started_.load(std::memory_order_acquire) && ownerPid_ == static_cast<int>(::getpid());
}

BackgroundWriter::Load BackgroundWriter::LoadLocked() const {
  return {queuedBytes_, writingBytes_, units_.empty(), writing_};
}

BackgroundWriter::Load BackgroundWriter::CurrentLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  return LoadLocked();
}

bool BackgroundWriter::WaitWritten(std::uint64_t number, Deadline deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return progress_.wait_until(lock, deadline, [&] { return done_ >= number; });
}

bool BackgroundWriter::WaitIdle(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return progress_.wait_until(lock, deadline, [this] { return IdleLocked(); });
}

bool BackgroundWriter::Idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return IdleLocked();
}

void BackgroundWriter::DiscardQueued(bool keepLast) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t keep = keepLast && !units_.empty() ? 1 : 0;
  while (units_.size() > keep) {
    queuedBytes_ -= units_.front().text.size();
    givenUp_ = units_.front().number;
    units_.pop_front();
  }
  // Behind a step that runs, they count once it is done.
  if (!writing_ && givenUp_ > done_) done_ = givenUp_;
  progress_.notify_all();
}

void BackgroundWriter::Close(std::string last) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (!last.empty()) {
    StartLocked();
    queuedBytes_ += last.size();
    units_.push_back({std::move(last), ++pushed_});
  }
  wake_.notify_one();
}

void BackgroundWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || closed_ || !units_.empty(); });
    if (stop_) break;
    if (units_.empty()) {  // closed, and everything written
      lock.unlock();
      if (atEnd_) atEnd_();
      lock.lock();
      break;
    }
    std::string text = std::move(units_.front().text);
    std::uint64_t last = units_.front().number;
    units_.pop_front();
    for (; take_ == Take::kAll && !units_.empty(); units_.pop_front()) {
      text += units_.front().text;
      last = units_.front().number;
    }
    queuedBytes_ -= text.size();
    writingBytes_ = text.size();
    writing_ = true;
    lock.unlock();
    write_(text);
    lock.lock();
    writing_ = false;
    writingBytes_ = 0;
    done_ = std::max(last, givenUp_);
    progress_.notify_all();
  }
  gone_ = true;
  progress_.notify_all();
}
