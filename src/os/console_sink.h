// The console seam: all console text of the program goes to one ConsoleSink,
// which also says, once, whether it is a terminal and whether the terminal's
// character set is UTF-8. Tests install a string sink in either mode. The real
// sink never blocks its caller: a stopped terminal, an unread pipe or socket,
// or a stalled file system costs output, never the relay or the end of the
// process.
#ifndef BRINDLEWAGONER_OS_CONSOLE_SINK_H_
#define BRINDLEWAGONER_OS_CONSOLE_SINK_H_

#include <cstddef>
#include <memory>

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Writes all `n` bytes as one unit, or, when the output cannot take them,
  // drops the unit whole; errors are ignored.
  virtual void Write(const char* data, std::size_t n) = 0;
  // Whether escape sequences may be written (standard output is a terminal).
  virtual bool IsTerminal() = 0;
  // Whether the locale's character set is UTF-8.
  virtual bool IsUtf8() = 0;
  // Whether standard output is the journal's stream (JOURNAL_STREAM names it):
  // one line per message, with a priority prefix.
  virtual bool IsJournal() { return false; }
  // The terminal's size in cells; false when it cannot be read.
  virtual bool WindowSize(int* /*columns*/, int* /*rows*/) { return false; }
  // True once after units were dropped and everything written since has gone
  // out: what the dropped units showed is to be shown again.
  virtual bool TakeDropNotice() { return false; }
  // Writes `n` bytes to standard error as one unit, through the same
  // mechanism as standard output; the base writes them at once (tests).
  virtual void WriteError(const char* data, std::size_t n);
  // The last text of the process: goes out after everything written before
  // it, and nothing written later goes out at all. Waits at most 1 s in all
  // for standard output and standard error to take what is pending; a
  // stopped terminal loses what it holds, so that the last text reaches it.
  virtual void Finish(const char* data, std::size_t n) { Write(data, n); }
  // Writes out at once the text the sink holds back (the real sink holds a
  // line's beginning on a pipe for a moment); the base holds nothing.
  virtual void Release() {}
};

// Standard output; decides terminal and UTF-8 once, when made.
std::unique_ptr<ConsoleSink> MakeStdoutSink();

// The installed sink; not owned. Until something is installed, standard output.
void InstallConsoleSink(ConsoleSink* sink);
ConsoleSink& TheConsoleSink();

// Before a pause of `ms` milliseconds that is longer than the real sink holds
// text back: what it holds goes out now, not after the pause. Nothing while no
// sink was made yet.
void ReleaseBeforePause(int ms);

// Writes `n` bytes to standard error (the one message of CreateSocket), as
// one unit that never blocks the caller: the installed sink's WriteError.
void WriteStandardError(const char* data, std::size_t n);

#endif  // BRINDLEWAGONER_OS_CONSOLE_SINK_H_
