// The console seam: all console text of the program goes to one ConsoleSink,
// which also says, once, whether it is a terminal and whether the terminal's
// character set is UTF-8. Tests install a string sink in either mode.
#ifndef BRINDLEWAGONER_OS_CONSOLE_SINK_H_
#define BRINDLEWAGONER_OS_CONSOLE_SINK_H_

#include <cstddef>
#include <memory>

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Writes all `n` bytes (retrying partial writes); errors are ignored.
  virtual void Write(const char* data, std::size_t n) = 0;
  // Whether escape sequences may be written (standard output is a terminal).
  virtual bool IsTerminal() = 0;
  // Whether the locale's character set is UTF-8.
  virtual bool IsUtf8() = 0;
};

// Standard output; decides terminal and UTF-8 once, when made.
std::unique_ptr<ConsoleSink> MakeStdoutSink();

// The installed sink; not owned. Until something is installed, standard output.
void InstallConsoleSink(ConsoleSink* sink);
ConsoleSink& TheConsoleSink();

// Writes `n` bytes straight to standard error (the one message of CreateSocket).
void WriteStandardError(const char* data, std::size_t n);

#endif  // BRINDLEWAGONER_OS_CONSOLE_SINK_H_
