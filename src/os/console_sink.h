// The console seam: all console text of the program goes to one ConsoleSink,
// which touches the descriptors and says, once, what kind of output standard
// output is and whether the character set is UTF-8. Tests use a string sink
// of any kind. The real sink never blocks its caller: a stopped terminal, an
// unread pipe or socket, or a stalled file system costs output, never the
// relay or the end of the process.
#ifndef BRINDLEWAGONER_OS_CONSOLE_SINK_H_
#define BRINDLEWAGONER_OS_CONSOLE_SINK_H_

#include <cstddef>
#include <memory>

// What standard output is: a terminal that can position a cursor, a stream
// (a pipe, a socket, a file, a terminal whose TERM is unset or "dumb"), or
// the journal's stream (JOURNAL_STREAM names it).
enum class OutputKind { kTerminal, kStream, kJournal };

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Writes all `n` bytes as one unit, or, when the output cannot take them,
  // drops the unit whole; errors are ignored.
  virtual void Write(const char* data, std::size_t n) = 0;
  // Writes `n` bytes to standard error as one unit, through the same
  // mechanism as standard output; the base writes them at once (tests).
  virtual void WriteError(const char* data, std::size_t n);
  // The last text of the process: goes out after everything written before
  // it, and nothing written later goes out at all. Waits at most 1 s in all
  // for standard output and standard error to take what is pending; a
  // stopped terminal loses what it holds, so that the last text reaches it.
  virtual void Finish(const char* data, std::size_t n) { Write(data, n); }
  // The terminal's size in cells; false when it cannot be read.
  virtual bool WindowSize(int* /*columns*/, int* /*rows*/) { return false; }
  // True once after units were dropped and everything written since has gone
  // out: what the dropped units showed is to be shown again.
  virtual bool TakeDropNotice() { return false; }
  virtual OutputKind Kind() = 0;
  // Whether the locale's character set is UTF-8.
  virtual bool IsUtf8() = 0;
};

// The kind of output `fd` is, as the environment's TERM and JOURNAL_STREAM
// say now.
OutputKind OutputKindOf(int fd);

// Standard output and standard error; decides their kinds and UTF-8 once,
// when made.
std::unique_ptr<ConsoleSink> MakeStdoutSink();

#endif  // BRINDLEWAGONER_OS_CONSOLE_SINK_H_
