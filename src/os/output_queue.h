// A writer of one descriptor on a thread of its own, behind a bounded buffer,
// so that a stopped terminal or a pipe nobody reads never holds up the caller.
// The caller hands over whole units (one text, one escape sequence); a unit
// that does not fit is dropped whole, and so is every later one until the
// buffer has been written out, so what goes out is always whole units in
// order. Units are written a page or less at a time, so that a pipe, which
// takes such a write whole or not at all, never holds a cut unit. The thread
// runs with every signal blocked.
#ifndef BRINDLEWAGONER_OS_OUTPUT_QUEUE_H_
#define BRINDLEWAGONER_OS_OUTPUT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class OutputQueue {
 public:
  // Writes to `fd` (not owned) with room for `capacity` bytes not yet written.
  OutputQueue(int fd, std::size_t capacity);
  // Stops the thread once the buffer is written out; the caller makes sure
  // the descriptor takes it (tests). The program never destroys its queues.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `n` bytes as one unit; false when it was dropped.
  bool Write(const char* data, std::size_t n);
  // True once after units were dropped and everything queued since has been
  // written: the moment to repaint what the dropped units would have shown.
  bool TakeDropNotice();
  // Queues `n` bytes as the last unit, beyond the capacity if need be; every
  // later Write is dropped. Then waits up to `timeoutSeconds` for the buffer
  // to be written out; true when it was.
  bool Finish(const char* data, std::size_t n, double timeoutSeconds);

 private:
  void Run();
  bool DrainedLocked() const { return units_.empty() && inFlight_ == 0; }

  const int fd_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the thread: something to write, or stop
  std::condition_variable drained_;  // Finish: the buffer is written out
  std::deque<std::string> units_;    // queued, not yet taken by the thread
  std::size_t queued_ = 0;           // their bytes
  std::size_t inFlight_ = 0;         // taken by the thread, being written
  bool dropping_ = false;            // a unit was dropped; drop until drained
  bool dropNotice_ = false;
  bool finished_ = false;
  bool stop_ = false;
  std::thread thread_;
};

#endif  // BRINDLEWAGONER_OS_OUTPUT_QUEUE_H_
