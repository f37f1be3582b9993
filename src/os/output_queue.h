// The writer of one console descriptor that never holds up its caller. While
// the output takes what it is given, the calling thread writes each unit (one
// text, one escape sequence) itself, in the same call, and nothing else runs.
// What the output cannot take waits in a bounded buffer, and a thread of the
// queue's own, started the first time it is needed, sleeps until the output is
// writable and writes it out, whole units in order. A unit that does not fit
// the room is dropped whole, and so is every later one until the buffer is
// written out and the output takes bytes again: then the drop notice says that
// what the dropped units showed is to be shown again. A unit that was begun is
// always finished, whatever its size.
//
// On a pipe a unit of at most PIPE_BUF bytes goes out in one write, which the
// pipe takes whole or not at all; a longer one may be taken in pieces. The one
// way a unit is ever cut: it is longer than PIPE_BUF (on a terminal or a
// socket: any unit) and Finish's bound passes while it is partly written.
//
// A regular file cannot be written without blocking while its file system
// stalls: in the thread-only mode every unit goes through a background writer
// (os/background_writer.h), which writes everything queued in one plain
// blocking write. Either thread is a writer thread (StartWriterThread in
// os/signals.h).
#ifndef BRINDLEWAGONER_OS_OUTPUT_QUEUE_H_
#define BRINDLEWAGONER_OS_OUTPUT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "os/background_writer.h"

class OutputQueue {
 public:
  enum class Mode {
    kNonBlocking,  // `fd` is a non-blocking descriptor of its own
    kSocket,       // a socket, sent to with MSG_DONTWAIT
    kThreadOnly,   // a regular file: only the thread writes, blocking writes
  };
  using Deadline = std::chrono::steady_clock::time_point;

  // Writes to `fd` (not owned) with room for `capacity` bytes not yet written.
  OutputQueue(int fd, Mode mode, std::size_t capacity);
  // Stops the thread; what is still queued is left unwritten (tests). The
  // program never destroys its queues.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Writes or queues `n` bytes as one unit; false when it was dropped.
  bool Write(const char* data, std::size_t n);
  // True once after units were dropped and the output has taken everything
  // queued since.
  bool TakeDropNotice();
  // Bytes waiting in the buffer (tests).
  std::size_t Queued();
  // The last unit, beyond the capacity if need be; every later Write is
  // dropped. Writes until everything is out or `deadline` has passed; true
  // when everything went out. With `discardIfStuck`, a terminal that has
  // taken nothing by half the time left loses what it holds and what is
  // queued, and its output is let go on, so that the last unit reaches it.
  bool Finish(const char* data, std::size_t n, Deadline deadline, bool discardIfStuck = false);

 private:
  // Writes from the buffer as much as the output takes now; false when the
  // output took nothing.
  bool WriteQueuedLocked();
  // One non-blocking write; the bytes taken, 0 when none.
  std::size_t WriteSome(const char* data, std::size_t n);
  bool WaitWritable(int timeoutMs);
  void StartThreadLocked();
  void RunNonBlocking();
  void EndDropLocked();
  // Thread-only mode: the drop ends once the writer has written everything out.
  void EndDropIfWrittenOutLocked();
  bool WriteThroughThreadLocked(const char* data, std::size_t n);
  bool FinishThroughThread(const char* data, std::size_t n, Deadline deadline,
                           bool discardIfStuck);

  const int fd_;
  const Mode mode_;
  const std::size_t capacity_;
  std::mutex mutex_;
  // The modes that write in the caller: what the output did not take, and the
  // thread that writes it once the output is writable.
  std::condition_variable wake_;   // the thread: work to do, or stop
  std::deque<std::string> units_;  // not yet written; the first maybe in part
  std::size_t headWritten_ = 0;    // bytes of the first unit written
  std::size_t queued_ = 0;         // bytes of units_ not yet written
  bool dropping_ = false;          // a unit was dropped: drop until drained
  bool dropNotice_ = false;
  bool finished_ = false;
  bool stop_ = false;
  int stopFd_ = -1;  // an eventfd that ends the thread's wait for the output
  std::thread thread_;
  BackgroundWriter fileWriter_;  // thread-only mode: every unit
};

#endif  // BRINDLEWAGONER_OS_OUTPUT_QUEUE_H_
