#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <climits>

#include "os/output_queue.h"
#include "os/write_all.h"

OutputQueue::OutputQueue(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  // The new thread inherits a full mask: every signal goes to the threads
  // that wait for it, never to a writer stuck on a stopped terminal.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool OutputQueue::Write(const char* data, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    if (dropping_ || queued_ + inFlight_ + n > capacity_) {
      dropping_ = true;
      return false;
    }
    units_.emplace_back(data, n);
    queued_ += n;
  }
  wake_.notify_one();
  return true;
}

bool OutputQueue::TakeDropNotice() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool notice = dropNotice_;
  dropNotice_ = false;
  return notice;
}

bool OutputQueue::Finish(const char* data, std::size_t n, double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!finished_) {
    finished_ = true;
    if (n > 0) {
      units_.emplace_back(data, n);
      queued_ += n;
    }
    wake_.notify_one();
  }
  return drained_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [this] { return DrainedLocked(); });
}

void OutputQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !units_.empty(); });
    if (units_.empty()) return;  // stopped, and everything is written
    // Whole units, at most a page unless the first is longer.
    std::string chunk = std::move(units_.front());
    units_.pop_front();
    while (!units_.empty() && chunk.size() + units_.front().size() <= PIPE_BUF) {
      chunk += units_.front();
      units_.pop_front();
    }
    queued_ -= chunk.size();
    inFlight_ = chunk.size();
    lock.unlock();
    WriteAll(fd_, chunk.data(), chunk.size());
    lock.lock();
    inFlight_ = 0;
    if (DrainedLocked()) {
      if (dropping_) {
        dropping_ = false;
        dropNotice_ = true;
      }
      drained_.notify_all();
    }
  }
}
