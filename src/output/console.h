// The console: every text the program shows goes through one Console, built
// once by the program entry over the console sink, its renderer chosen once
// from the kind of output: a terminal that can position a cursor gets cursor
// moves, the hidden cursor and text laid out as the console showed it (tabs as
// blanks to the next multiple of eight, the wrap at the width; after the sink
// dropped output, the status rows drawn again); a pipe, a file or a terminal
// without cursor control gets every text in order, byte for byte, no escape
// byte ever, a line's beginning held back for a moment; the journal gets one
// line per line of text with a priority prefix. Main thread only, except the
// last output of the process: RestoreTerminal, which any thread may call once
// at the end, and EndOnInterrupt, which the interrupt thread calls.
#ifndef BRINDLEWAGONER_OUTPUT_CONSOLE_H_
#define BRINDLEWAGONER_OUTPUT_CONSOLE_H_

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "os/console_sink.h"
#include "os/run_config.h"
#include "os/signals.h"

// What a line is, for the journal: a message of the relay, an error, a
// caster's text (a warning there), a prompt to press a key (left out), or a
// warning of the relay (a failed attempt).
enum class LineKind { kPlain, kError, kPeer, kPrompt, kWarning };

// The timestamp text of `when` in local time, 24 characters and a line feed,
// such as "Tue Jul 04 09:05:07 2023\n".
std::string FormatTimestamp(std::time_t when);
// The same for the clock's calendar time now.
std::string FormatTimestamp();

// How a kind of output is drawn; one for a terminal, a plain stream, the
// journal (defined in console.cc).
class ConsoleRenderer;

// The console's state: the text not yet flushed, the cursor and the status
// area, the indicator's step, and the renderer that owns the rest. Those who
// show text are handed it; there is no console of the process besides.
class Console {
 public:
  // Over `sink`, which must outlive it; the renderer is chosen here.
  explicit Console(ConsoleSink& sink);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Console text. Nothing reaches the sink before a flush.
  void Print(std::string_view text);
  void PrintInt(int value);
  void PrintDouble(double value);
  // A line feed and a flush; `kind` is that of every line it ends.
  void LineEnd(LineKind kind = LineKind::kPlain);
  void Flush();

  // Moves the cursor to (column, row) of the screen, counted from 0 at the
  // top left, after flushing pending text. Nothing on a pipe.
  void SetCursor(int column, int row);

  // The first call blocks the signals, hides the cursor and starts the
  // interrupt thread with `onInterrupt` for the interrupts (an ending signal
  // shows the cursor and ends the process by that signal; an empty
  // `onInterrupt` starts nothing); every call makes the current cursor
  // position (the last SetCursor) the start of the status area.
  void Prepare(SignalHandler onInterrupt);

  // On a terminal, clears the screen and homes the cursor (once, before the
  // banner). Nothing on a pipe.
  void ClearScreen();

  // Blanks columns 0 to 73 of the four rows of the status area and leaves the
  // cursor at its start (on a pipe, the blanking text with its tabs and line
  // feeds, then a line end).
  void ClearStatusArea();

  // Writes the next of the four indicator characters (up, right, down, left)
  // at the cursor, and flushes unless the caller flushes what follows with it.
  void AdvanceSpinner(bool flush = true);

  // The timestamp text, then a line end.
  void PrintTimestamp();

  // The banner and the configuration summary, up to the protocol line and the
  // empty line after it. For the journal, one line: "Brindlewagoner, Version
  // 1.6: source H:P, caster H:P, mountpoint M, password yes, attempts N in T s
  // intervals, protocol PATH" (or "protocol no").
  void ShowConfiguration(const RunConfig& config, bool protocolEnabled);
  // The disconnect line when a period is set, and "running since : " with the
  // time.
  void ShowStartTime(const RunConfig& config);

  // The indicator's next step and "\tpacket size :  " with `length` at the
  // packet row, in one write (on a terminal, after the cursor move's); nothing
  // for the journal.
  void ShowPacketLine(int length);

  // The averages of a report period, in one line: on the screen the tabs and
  // the console's wrap place the three figures; the journal gets a plain line.
  void ShowThroughput(double rate, double packetSize, double interval);

  // A caster's reply to a refused login, neutralised, and its line end. For
  // the journal, each of its lines, its CR LF removed, as a warning; an empty
  // reply as "caster reply: (none)".
  void ShowPeerReply(std::string_view reply);

  // A line end, "ERROR :\t" with `message` and a line end, then the prompt
  // "press Return" as a line; the caller waits and ends. For the journal the
  // first line is an error; the lines after it are of `messageKind`. A
  // caster's reply (kPeer) goes to the journal as the error line "ERROR :
  // login refused, the caster's reply:" and the reply's lines as
  // ShowPeerReply writes them.
  void ShowFatalError(const std::string& message, LineKind messageKind = LineKind::kError);

  // "press Return" as a line.
  void ShowReturnPrompt();

  // For the journal alone: `text` as one line of `kind`; nothing on a
  // terminal, a pipe or a file. What went before it and ended no line stays
  // where it was.
  void NoteForJournal(std::string_view text, LineKind kind);

  // The last output of the process: on a terminal whose cursor is hidden, the
  // cursor to column 0 below the status area and shown again. Waits at most
  // 1 s for the output to take what is pending; nothing written later goes
  // out. Safe to call from the interrupt thread at the end of the process.
  void RestoreTerminal();

  // The end after an interrupt: RestoreTerminal; for the journal, the line
  // "program terminated by user" as the last output.
  void EndOnInterrupt();

  // Pauses for `ms` through the clock seam: what the console holds back goes
  // out first when the pause is longer than it holds text; under a service
  // watchdog the pause is slept in pieces, with a ping between them, that add
  // up to the same `ms`. Every wait of the relay and the connection
  // procedures is this one.
  void Pause(int ms);

  // `n` bytes to standard error as one unit that never blocks the caller (the
  // one message of CreateSocket), after what the console holds back.
  void WriteError(const char* data, std::size_t n);

 private:
  struct Position {
    int column = 0;
    int row = 0;
  };
  void FlushAs(LineKind kind);

  std::unique_ptr<ConsoleRenderer> renderer_;
  // Text not yet handed to the renderer; a line end or a cursor move flushes it.
  std::string pending_;
  Position cursor_;        // the last position set with SetCursor
  Position statusOrigin_;  // where the status area begins
  int spinnerIndex_ = 0;
  bool prepared_ = false;
};

#endif  // BRINDLEWAGONER_OUTPUT_CONSOLE_H_
