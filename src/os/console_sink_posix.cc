#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "os/console_sink.h"

namespace {

void WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;  // Retry
      return;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
}

class StdoutSink : public ConsoleSink {
 public:
  StdoutSink() : terminal_(::isatty(STDOUT_FILENO) == 1) {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    utf8_ = codeset != nullptr &&
            (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  }

  void Write(const char* data, std::size_t n) override { WriteAll(STDOUT_FILENO, data, n); }
  bool IsTerminal() override { return terminal_; }
  bool IsUtf8() override { return utf8_; }

 private:
  const bool terminal_;
  bool utf8_;
};

ConsoleSink* installedSink = nullptr;

}  // namespace

std::unique_ptr<ConsoleSink> MakeStdoutSink() { return std::make_unique<StdoutSink>(); }

void InstallConsoleSink(ConsoleSink* sink) { installedSink = sink; }

ConsoleSink& TheConsoleSink() {
  if (installedSink == nullptr) {
    static std::unique_ptr<ConsoleSink> fallback = MakeStdoutSink();
    installedSink = fallback.get();
  }
  return *installedSink;
}

void WriteStandardError(const char* data, std::size_t n) { WriteAll(STDERR_FILENO, data, n); }
