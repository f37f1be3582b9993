// A console sink for unit tests: keeps every byte written, of any kind (set
// `journal` before the console over it is made).
#ifndef BRINDLEWAGONER_TESTS_STRING_SINK_H_
#define BRINDLEWAGONER_TESTS_STRING_SINK_H_

#include <unistd.h>

#include <string>

#include "os/console_sink.h"

// Writes straight to standard error, where a death test sees it before the
// process ends (the program's own standard error is queued).
inline void WriteToStderr(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, n);
    if (written <= 0) return;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
}

class StringSink : public ConsoleSink {
 public:
  explicit StringSink(bool terminal = false, bool utf8 = true) : terminal_(terminal), utf8_(utf8) {}
  void Write(const char* data, std::size_t n) override { text.append(data, n); }
  OutputKind Kind() override {
    return journal ? OutputKind::kJournal : terminal_ ? OutputKind::kTerminal : OutputKind::kStream;
  }
  bool IsUtf8() override { return utf8_; }
  bool TakeDropNotice() override {
    bool notice = dropNotice;
    dropNotice = false;
    return notice;
  }
  void Finish(const char* data, std::size_t n) override {
    Write(data, n);
    finished = true;
  }

  std::string text;  // everything written so far
  bool finished = false;
  bool journal = false;     // writes for the journal instead of a screen
  bool dropNotice = false;  // output was dropped and has drained: once

 private:
  bool terminal_;
  bool utf8_;
};

#endif  // BRINDLEWAGONER_TESTS_STRING_SINK_H_
