#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "os/clock.h"
#include "os/console_sink.h"
#include "os/installed_seam.h"
#include "os/output_queue.h"
#include "os/write_all.h"

namespace {

// How long the real sink may hold back a line's beginning on a pipe.
constexpr int kConsoleHoldMs = 200;

// Room for output the descriptor has not taken yet.
constexpr std::size_t kQueueBytes = 64 * 1024;
// The longest wait at the end of the process for the outputs to take the rest.
constexpr double kFinishSeconds = 1.0;

// Whether `fd` is the stream JOURNAL_STREAM names ("device:inode"), as
// systemd sets it for a unit whose output goes to the journal.
bool IsJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  // Two decimal numbers with a colon between them, nothing else.
  unsigned long long numbers[2] = {0, 0};
  int at = 0;
  bool digits = false;
  for (const char* c = named; *c != 0; ++c) {
    if (*c >= '0' && *c <= '9') {
      numbers[at] = numbers[at] * 10 + static_cast<unsigned>(*c - '0');
      digits = true;
    } else if (*c == ':' && at == 0 && digits) {
      at = 1;
      digits = false;
    } else {
      return false;
    }
  }
  if (at != 1 || !digits) return false;
  struct stat status;
  return ::fstat(fd, &status) == 0 && status.st_dev == numbers[0] && status.st_ino == numbers[1];
}

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A non-blocking open file description of its own for the object behind `fd`
// (a terminal, a pipe), so that the flags the shell or the service manager
// share with the process stay as they are; -1 when none can be had.
int PrivateNonBlocking(int fd, const struct stat& status) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat opened;
  if (::fstat(own, &opened) != 0 || !SameObject(opened, status) || own <= STDERR_FILENO) {
    ::close(own);
    return -1;
  }
  return own;
}

// One descriptor of the console, its kind decided once: a memory device such
// as /dev/null takes every write at once; a socket is sent to without
// waiting; a terminal or a pipe is written through a non-blocking description
// of its own; a regular file, whose file system may stall, and anything that
// cannot be had without blocking, through the queue's thread.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return;  // closed: writes fail silently
    terminal_ = ::isatty(fd) == 1;
    if (S_ISCHR(status.st_mode) && major(status.st_rdev) == 1) return;
    if (S_ISSOCK(status.st_mode)) {
      queue_ = std::make_unique<OutputQueue>(fd, OutputQueue::Mode::kSocket, kQueueBytes);
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      int own = PrivateNonBlocking(fd, status);
      if (own >= 0) {
        fd_ = own;
        queue_ = std::make_unique<OutputQueue>(own, OutputQueue::Mode::kNonBlocking, kQueueBytes);
        return;
      }
    }
    queue_ = std::make_unique<OutputQueue>(fd, OutputQueue::Mode::kBlocking, kQueueBytes);
  }

  void Write(const char* data, std::size_t n) {
    if (queue_ != nullptr) {
      queue_->Write(data, n);
    } else if (!finished_) {
      WriteAll(fd_, data, n);
    }
  }

  bool TakeDropNotice() { return queue_ != nullptr && queue_->TakeDropNotice(); }

  void Finish(const char* data, std::size_t n, OutputQueue::Deadline deadline) {
    if (queue_ != nullptr) {
      queue_->Finish(data, n, deadline, terminal_);
      return;
    }
    if (!finished_.exchange(true)) WriteAll(fd_, data, n);
  }

 private:
  int fd_;
  bool terminal_ = false;
  std::unique_ptr<OutputQueue> queue_;  // none for a memory device
  std::atomic<bool> finished_{false};
};

// Standard output and standard error: one Output where both name the same
// object, so that their texts keep their order and share one room.
struct Outputs {
  Outputs() : out(STDOUT_FILENO) {
    struct stat outStatus;
    struct stat errStatus;
    if (::fstat(STDOUT_FILENO, &outStatus) == 0 && ::fstat(STDERR_FILENO, &errStatus) == 0 &&
        SameObject(outStatus, errStatus) && !S_ISREG(outStatus.st_mode)) {
      err = &out;
    } else {
      ownErr = std::make_unique<Output>(STDERR_FILENO);
      err = ownErr.get();
    }
  }

  // One bound for both.
  void Finish(const char* data, std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(kFinishSeconds));
    out.Finish(data, n, deadline);
    if (err != &out) err->Finish("", 0, deadline);
  }

  Output out;
  Output* err = nullptr;
  std::unique_ptr<Output> ownErr;
};

Outputs& TheOutputs() {
  static Outputs outputs;
  return outputs;
}

class StdoutSink : public ConsoleSink {
 public:
  StdoutSink()
      : terminal_(::isatty(STDOUT_FILENO) == 1),
        journal_(IsJournalStream(STDOUT_FILENO)),
        outputs_(TheOutputs()) {
    // The environment's character set, read from a locale object of its own:
    // the process keeps the C locale and no locale data stays resident.
    locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    const char* codeset = locale != static_cast<locale_t>(0) ? nl_langinfo_l(CODESET, locale) : "";
    utf8_ = std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
    if (locale != static_cast<locale_t>(0)) ::freelocale(locale);
  }

  void Write(const char* data, std::size_t n) override {
    if (terminal_) {
      outputs_.out.Write(data, n);
      return;
    }
    std::lock_guard<std::mutex> lock(heldMutex_);
    const double now = NowSeconds();
    if (held_.size() + n > kHeldBytes) WriteHeldLocked();
    if (n > kHeldBytes) {
      outputs_.out.Write(data, n);
      return;
    }
    if (held_.empty()) heldSince_ = now;
    held_.append(data, n);
    if (held_.back() == '\n' || now - heldSince_ >= kHeldSeconds) WriteHeldLocked();
  }
  bool IsTerminal() override { return terminal_; }
  bool IsUtf8() override { return utf8_; }
  bool IsJournal() override { return journal_; }
  bool TakeDropNotice() override { return outputs_.out.TakeDropNotice(); }

  bool WindowSize(int* columns, int* rows) override {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
      return false;
    }
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
  }

  void Release() override { WriteHeld(); }

  void Finish(const char* data, std::size_t n) override {
    WriteHeld();
    outputs_.Finish(data, n);
  }

  void WriteError(const char* data, std::size_t n) override {
    WriteHeld();  // standard error may be the same object
    static const bool journal = IsJournalStream(STDERR_FILENO);
    if (!journal) {
      outputs_.err->Write(data, n);
      return;
    }
    // The journal takes a message as a line.
    std::string line(data, n);
    line += '\n';
    outputs_.err->Write(line.data(), line.size());
  }

 private:
  // On a pipe, a socket or a file, text that does not end a line (the
  // indicator steps and the packet lines, up to one per packet) is held and
  // goes out with the next text that ends one, once it is kHeldSeconds old,
  // or before a longer pause (Release): the reader gets the same bytes in far
  // fewer writes. A held unit never grows beyond kHeldBytes: a pipe takes it
  // whole, and a pipe that stops being read still fills to within that of
  // its size. The end writes what is held first, from any thread.
  static constexpr double kHeldSeconds = kConsoleHoldMs / 1000.0;
  static constexpr std::size_t kHeldBytes = 512;

  void WriteHeldLocked() {
    if (held_.empty()) return;
    outputs_.out.Write(held_.data(), held_.size());
    held_.clear();
  }
  void WriteHeld() {
    std::lock_guard<std::mutex> lock(heldMutex_);
    WriteHeldLocked();
  }

  const bool terminal_;
  const bool journal_;
  bool utf8_;
  Outputs& outputs_;
  std::mutex heldMutex_;
  std::string held_;
  double heldSince_ = 0;
};

ConsoleSink* installedSink = nullptr;

}  // namespace

std::unique_ptr<ConsoleSink> MakeStdoutSink() {
  return std::make_unique<StdoutSink>();
}

void InstallConsoleSink(ConsoleSink* sink) {
  installedSink = sink;
}

ConsoleSink& TheConsoleSink() {
  return InstalledOrDefault(installedSink, [] { return MakeStdoutSink(); });
}

void ReleaseBeforePause(int ms) {
  if (ms >= kConsoleHoldMs && installedSink != nullptr) installedSink->Release();
}

void ConsoleSink::WriteError(const char* data, std::size_t n) {
  WriteAll(STDERR_FILENO, data, n);
}

void WriteStandardError(const char* data, std::size_t n) {
  TheConsoleSink().WriteError(data, n);
}
