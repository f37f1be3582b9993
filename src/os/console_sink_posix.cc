#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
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
// The longest wait at the end of the process for the output to be taken.
constexpr double kFinishSeconds = 1.0;

// Whether `fd` is the stream JOURNAL_STREAM names ("device:inode"), as
// systemd sets it for a unit whose output goes to the journal.
bool IsJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (named == nullptr || std::sscanf(named, "%llu:%llu%c", &device, &inode, &end) != 2) {
    return false;
  }
  struct stat status;
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

bool IsRegularFile(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// One descriptor: a regular file is written directly (it never blocks);
// anything else goes through a queue with a writer thread of its own.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    if (!IsRegularFile(fd)) queue_ = std::make_unique<OutputQueue>(fd, kQueueBytes);
  }

  void Write(const char* data, std::size_t n) {
    if (queue_ != nullptr) {
      queue_->Write(data, n);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) WriteAll(fd_, data, n);
  }

  bool TakeDropNotice() { return queue_ != nullptr && queue_->TakeDropNotice(); }

  void Finish(const char* data, std::size_t n, double timeoutSeconds) {
    if (queue_ != nullptr) {
      queue_->Finish(data, n, timeoutSeconds);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) WriteAll(fd_, data, n);
    finished_ = true;
  }

 private:
  const int fd_;
  std::unique_ptr<OutputQueue> queue_;
  std::mutex mutex_;  // the direct path: the end's text comes last
  bool finished_ = false;
};

Output& StandardError() {
  static Output output(STDERR_FILENO);
  return output;
}

class StdoutSink : public ConsoleSink {
 public:
  StdoutSink()
      : terminal_(::isatty(STDOUT_FILENO) == 1),
        journal_(IsJournalStream(STDOUT_FILENO)),
        output_(STDOUT_FILENO) {
    StandardError();  // its writer starts now, not at the end of the process
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    utf8_ = codeset != nullptr &&
            (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  }

  void Write(const char* data, std::size_t n) override { output_.Write(data, n); }
  bool IsTerminal() override { return terminal_; }
  bool IsUtf8() override { return utf8_; }
  bool IsJournal() override { return journal_; }
  bool TakeDropNotice() override { return output_.TakeDropNotice(); }

  bool WindowSize(int* columns, int* rows) override {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
      return false;
    }
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
  }

  void Finish(const char* data, std::size_t n) override {
    // One bound for both outputs.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kFinishSeconds);
    output_.Finish(data, n, kFinishSeconds);
    std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    StandardError().Finish("", 0, left.count() > 0 ? left.count() : 0);
  }

 private:
  const bool terminal_;
  const bool journal_;
  bool utf8_;
  Output output_;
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
  if (installedSink == nullptr) {
    static std::unique_ptr<ConsoleSink> fallback = MakeStdoutSink();
    installedSink = fallback.get();
  }
  return *installedSink;
}

void WriteStandardError(const char* data, std::size_t n) {
  static const bool journal = IsJournalStream(STDERR_FILENO);
  if (!journal) {
    StandardError().Write(data, n);
    return;
  }
  // The journal takes a message as a line.
  std::string line(data, n);
  line += '\n';
  StandardError().Write(line.data(), line.size());
}
