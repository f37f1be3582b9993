// A console sink for unit tests: keeps every byte written, in either mode.
#ifndef BRINDLEWAGONER_TESTS_STRING_SINK_H_
#define BRINDLEWAGONER_TESTS_STRING_SINK_H_

#include <string>

#include "os/console_sink.h"

class StringSink : public ConsoleSink {
 public:
  explicit StringSink(bool terminal = false, bool utf8 = true) : terminal_(terminal), utf8_(utf8) {}
  void Write(const char* data, std::size_t n) override { text.append(data, n); }
  bool IsTerminal() override { return terminal_; }
  bool IsUtf8() override { return utf8_; }

  std::string text;  // everything written so far

 private:
  bool terminal_;
  bool utf8_;
};

#endif  // BRINDLEWAGONER_TESTS_STRING_SINK_H_
