// The one background writer: a queue of units written out, in order, by a
// writer thread of its own (StartWriterThread in os/signals.h), so that an
// output that blocks its writes never holds up the caller. How a unit is
// written, how much may wait, and what is done when a unit cannot wait are
// the owner's: the writer queues, counts and wakes.
#ifndef BRINDLEWAGONER_OS_BACKGROUND_WRITER_H_
#define BRINDLEWAGONER_OS_BACKGROUND_WRITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class BackgroundWriter {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // What one write step is given: the first unit alone, or every unit that
  // waits as one text.
  enum class Take { kOne, kAll };
  // What waits, as the owner's room rule sees it.
  struct Load {
    std::size_t queuedBytes;   // in the queue
    std::size_t writingBytes;  // given to the write step now
    bool queueEmpty;
    bool writing;
  };
  // The outcome of Push: `number` counts the units pushed so far (the first
  // is 1), 0 when the unit was refused; `wasIdle` that nothing waited or was
  // being written before it.
  struct Pushed {
    std::uint64_t number;
    bool wasIdle;
  };

  // `write` runs on the thread, without the lock, for each unit (or text of
  // units) taken; `atEnd` once on the thread after a close has written
  // everything (none: nothing).
  BackgroundWriter(Take take, std::function<void(const std::string&)> write,
                   std::function<void()> atEnd = nullptr);
  // Waits until the thread is gone: once closed, after it has written
  // everything; else it is stopped, and what is queued is left unwritten. In
  // a child made by fork, which has no such thread, touches nothing.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Starts the thread unless it runs. Throws std::system_error when no thread
  // can be had.
  void Start();
  // Whether the thread was started by this process (false in a forked child).
  bool Running() const;

  // Queues `unit` once `fits(load)` holds, waiting for that until `roomBy` at
  // most (Deadline{}: no wait); starts the thread. Refused when it did
  // not fit by then, or the writer is closed.
  template <class Fits>
  Pushed Push(std::string unit, Fits fits, Deadline roomBy);
  // Waits until unit `number` is written (or given up), `deadline` at most;
  // true when so.
  bool WaitWritten(std::uint64_t number, Deadline deadline);
  // Waits until nothing waits or is being written and, once closed, the
  // thread is gone, `deadline` at most; true when so.
  bool WaitIdle(Deadline deadline);
  // What WaitIdle waits for, now.
  bool Idle();
  Load CurrentLoad();
  // Gives up what waits and is not being written, but the last unit pushed
  // when `keepLast`. A unit given up counts as written once every unit before
  // it is.
  void DiscardQueued(bool keepLast);
  // Queues `last` (none when empty) whatever the room; every later Push is
  // refused. The thread writes everything, runs `atEnd` and ends. Returns at
  // once.
  void Close(std::string last);

 private:
  void Run();
  void StartLocked();
  Load LoadLocked() const;
  bool IdleLocked() const {
    return units_.empty() && !writing_ && (!closed_ || gone_ || !started_);
  }

  const Take take_;
  const std::function<void(const std::string&)> write_;
  const std::function<void()> atEnd_;
  int ownerPid_ = -1;  // the process that started the thread
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::condition_variable wake_;      // the thread: a unit, closed or stopped
  std::condition_variable progress_;  // the waiters: a step done, room, the end
  struct Unit {
    std::string text;
    std::uint64_t number;
  };
  std::deque<Unit> units_;
  std::size_t queuedBytes_ = 0;
  std::size_t writingBytes_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;     // every unit up to this one is written or given up
  std::uint64_t givenUp_ = 0;  // the last unit given up
  bool writing_ = false;
  bool closed_ = false;
  bool stop_ = false;
  bool gone_ = false;
};

template <class Fits>
BackgroundWriter::Pushed BackgroundWriter::Push(std::string unit, Fits fits, Deadline roomBy) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto fitsNow = [&] { return fits(LoadLocked()); };
  if (!fitsNow() && roomBy != Deadline{}) progress_.wait_until(lock, roomBy, fitsNow);
  if (closed_ || !fitsNow()) return {0, false};
  StartLocked();
  const bool wasIdle = units_.empty() && !writing_;
  queuedBytes_ += unit.size();
  units_.push_back({std::move(unit), ++pushed_});
  wake_.notify_one();
  return {pushed_, wasIdle};
}

#endif  // BRINDLEWAGONER_OS_BACKGROUND_WRITER_H_
