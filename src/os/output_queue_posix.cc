#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "os/output_queue.h"
#include "os/signals.h"
#include "os/write_all.h"

namespace {

// After a wake that let nothing out, the thread waits this long before it
// looks again, so that an output that says writable and takes nothing costs
// no spinning.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// Lets a terminal stopped by its STOP character (Ctrl+S) go on: output
// stopped that way starts again when IXON is cleared, and the settings are
// then put back as they were.
void LetTerminalGoOn(int fd) {
  // Stopped by a program's TCOOFF; should it fail, Finish's bound still ends
  // the wait.
  (void)::tcflow(fd, TCOON);
  termios settings;
  if (::tcgetattr(fd, &settings) != 0 || (settings.c_iflag & IXON) == 0) return;
  termios without = settings;
  without.c_iflag &= ~static_cast<tcflag_t>(IXON);
  if (::tcsetattr(fd, TCSANOW, &without) != 0) return;
  // The user's flow control back, whatever signal comes between.
  while (::tcsetattr(fd, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

}  // namespace

OutputQueue::OutputQueue(int fd, Mode mode, std::size_t capacity)
    : fd_(fd),
      mode_(mode),
      capacity_(capacity),
      fileWriter_(BackgroundWriter::Take::kAll,
                  [fd](const std::string& text) { WriteAll(fd, text.data(), text.size()); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void OutputQueue::StartThreadLocked() {
  if (thread_.joinable()) return;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = StartWriterThread([this] { RunNonBlocking(); });
}

std::size_t OutputQueue::WriteSome(const char* data, std::size_t n) {
  for (;;) {
    ssize_t written = mode_ == Mode::kSocket ? ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                             : ::write(fd_, data, n);
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return n;  // an output that fails takes everything, into nowhere
  }
}

bool OutputQueue::WriteQueuedLocked() {
  bool progress = false;
  std::string chunk;
  while (!units_.empty()) {
    const std::string& head = units_.front();
    const char* data = head.data() + headWritten_;
    std::size_t n = head.size() - headWritten_;
    // Whole units up to a page in one write, which a pipe takes whole.
    if (headWritten_ == 0 && units_.size() > 1 && head.size() < PIPE_BUF) {
      chunk = head;
      for (std::size_t k = 1; k < units_.size() && chunk.size() + units_[k].size() <= PIPE_BUF;
           ++k) {
        chunk += units_[k];
      }
      data = chunk.data();
      n = chunk.size();
    }
    std::size_t done = WriteSome(data, n);
    if (done == 0) break;
    progress = true;
    queued_ -= done;
    while (done > 0) {
      std::size_t left = units_.front().size() - headWritten_;
      if (done < left) {
        headWritten_ += done;
        break;
      }
      done -= left;
      units_.pop_front();
      headWritten_ = 0;
    }
  }
  return progress;
}

bool OutputQueue::WaitWritable(int timeoutMs) {
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
  int ready = ::poll(fds, stopFd_ >= 0 ? 2 : 1, timeoutMs);
  return ready > 0 && fds[0].revents != 0;  // an error or a hang-up: the write says which
}

void OutputQueue::EndDropLocked() {
  if (!dropping_) return;
  dropping_ = false;
  dropNotice_ = true;
}

void OutputQueue::EndDropIfWrittenOutLocked() {
  if (mode_ == Mode::kThreadOnly && dropping_ && fileWriter_.Idle()) EndDropLocked();
}

bool OutputQueue::WriteThroughThreadLocked(const char* data, std::size_t n) {
  EndDropIfWrittenOutLocked();
  if (finished_ || dropping_) return false;
  // A unit larger than the room goes when nothing else waits.
  const auto fits = [&](const BackgroundWriter::Load& load) {
    return (load.queueEmpty && !load.writing) ||
           load.queuedBytes + load.writingBytes + n <= capacity_;
  };
  if (fileWriter_.Push(std::string(data, n), fits, BackgroundWriter::Deadline{}).number != 0) {
    return true;
  }
  dropping_ = true;
  return false;
}

bool OutputQueue::Write(const char* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ == Mode::kThreadOnly) return WriteThroughThreadLocked(data, n);
  if (finished_ || dropping_) return false;
  if (units_.empty()) {
    std::size_t done = WriteSome(data, n);
    if (done == n) return true;
    // What the output did not take waits; a unit begun is finished whatever
    // its size, and one larger than the room that the output took nothing of
    // is dropped alone: the thread ends the drop once the output takes bytes
    // again.
    bool dropped = done == 0 && n > capacity_;
    if (dropped) {
      dropping_ = true;
    } else {
      units_.emplace_back(data + done, n - done);
      queued_ += n - done;
    }
    StartThreadLocked();
    wake_.notify_one();
    return !dropped;
  }
  if (queued_ + n > capacity_) {
    dropping_ = true;
    return false;
  }
  units_.emplace_back(data, n);
  queued_ += n;
  return true;
}

bool OutputQueue::TakeDropNotice() {
  std::lock_guard<std::mutex> lock(mutex_);
  EndDropIfWrittenOutLocked();
  bool notice = dropNotice_;
  dropNotice_ = false;
  return notice;
}

std::size_t OutputQueue::Queued() {
  if (mode_ == Mode::kThreadOnly) {
    const BackgroundWriter::Load load = fileWriter_.CurrentLoad();
    return load.queuedBytes + load.writingBytes;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

void OutputQueue::RunNonBlocking() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait(lock, [this] { return stop_ || !units_.empty() || dropping_; });
    if (stop_) break;
    lock.unlock();
    bool writable = WaitWritable(-1);
    lock.lock();
    if (stop_) break;
    bool progress = WriteQueuedLocked();
    if (units_.empty()) {
      if (writable) EndDropLocked();
    } else if (!progress) {
      lock.unlock();
      std::this_thread::sleep_for(kRetryPause);
      lock.lock();
    }
  }
}

bool OutputQueue::Finish(const char* data, std::size_t n, Deadline deadline, bool discardIfStuck) {
  if (mode_ == Mode::kThreadOnly) return FinishThroughThread(data, n, deadline, discardIfStuck);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!finished_) {
    finished_ = true;
    if (n > 0) {
      units_.emplace_back(data, n);
      queued_ += n;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto half = start + (deadline - start) / 2;
  bool discarded = !discardIfStuck;
  for (;;) {
    WriteQueuedLocked();
    if (units_.empty()) return true;
    auto now = std::chrono::steady_clock::now();
    if (!discarded && now >= half) {
      // A stopped terminal: what it holds and what waits here are given up,
      // and its output goes on, so that the last unit reaches it.
      discarded = true;
      (void)::tcflush(fd_, TCOFLUSH);  // a failure leaves it to the bound
      const std::size_t keep = n > 0 ? 1 : 0;
      while (units_.size() > keep) {
        units_.pop_front();
        headWritten_ = 0;
      }
      queued_ = units_.empty() ? 0 : units_.front().size() - headWritten_;
      LetTerminalGoOn(fd_);
      continue;
    }
    if (now >= deadline) return false;
    auto until = discarded ? deadline : half;
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    lock.unlock();
    WaitWritable(ms);
    lock.lock();
  }
}

bool OutputQueue::FinishThroughThread(const char* data, std::size_t n, Deadline deadline,
                                      bool discardIfStuck) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) {
      EndDropIfWrittenOutLocked();
      finished_ = true;
      if (n > 0) {
        const auto always = [](const BackgroundWriter::Load&) { return true; };
        fileWriter_.Push(std::string(data, n), always, BackgroundWriter::Deadline{});
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto half = start + (deadline - start) / 2;
  if (!discardIfStuck || fileWriter_.WaitIdle(half)) return fileWriter_.WaitIdle(deadline);
  // A stopped terminal shared with others (one the process cannot open for
  // itself): as in the other modes, what waits is given up but the last
  // unit, and the terminal goes on, which lets the thread's write return.
  (void)::tcflush(fd_, TCOFLUSH);  // a failure leaves it to the bound
  fileWriter_.DiscardQueued(n > 0);
  LetTerminalGoOn(fd_);
  return fileWriter_.WaitIdle(deadline);
}
