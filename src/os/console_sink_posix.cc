#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "os/console_sink.h"
#include "os/output_queue.h"
#include "os/write_all.h"

namespace {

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
    queue_ = std::make_unique<OutputQueue>(fd, OutputQueue::Mode::kThreadOnly, kQueueBytes);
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

// Whether a terminal's TERM lets a program position its cursor.
bool TermPositionsCursor() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != 0 && std::strcmp(term, "dumb") != 0;
}

class StdoutSink : public ConsoleSink {
 public:
  StdoutSink()
      : kind_(OutputKindOf(STDOUT_FILENO)),
        errorJournal_(IsJournalStream(STDERR_FILENO)),
        outputs_(TheOutputs()) {
    // The environment's character set, read from a locale object of its own:
    // the process keeps the C locale and no locale data stays resident.
    locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    const char* codeset = locale != static_cast<locale_t>(0) ? nl_langinfo_l(CODESET, locale) : "";
    utf8_ = std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
    if (locale != static_cast<locale_t>(0)) ::freelocale(locale);
  }

  void Write(const char* data, std::size_t n) override { outputs_.out.Write(data, n); }

  void WriteError(const char* data, std::size_t n) override {
    if (!errorJournal_) {
      outputs_.err->Write(data, n);
      return;
    }
    // The journal takes a message as a line.
    std::string line(data, n);
    line += '\n';
    outputs_.err->Write(line.data(), line.size());
  }

  void Finish(const char* data, std::size_t n) override { outputs_.Finish(data, n); }

  bool WindowSize(int* columns, int* rows) override {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
      return false;
    }
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
  }

  bool TakeDropNotice() override { return outputs_.out.TakeDropNotice(); }
  OutputKind Kind() override { return kind_; }
  bool IsUtf8() override { return utf8_; }

 private:
  const OutputKind kind_;
  const bool errorJournal_;
  bool utf8_;
  Outputs& outputs_;
};

}  // namespace

OutputKind OutputKindOf(int fd) {
  if (IsJournalStream(fd)) return OutputKind::kJournal;
  if (::isatty(fd) == 1 && TermPositionsCursor()) return OutputKind::kTerminal;
  return OutputKind::kStream;
}

std::unique_ptr<ConsoleSink> MakeStdoutSink() {
  return std::make_unique<StdoutSink>();
}

void ConsoleSink::WriteError(const char* data, std::size_t n) {
  WriteAll(STDERR_FILENO, data, n);
}
