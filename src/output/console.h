// The console: every text the program shows goes through these operations, to
// the installed ConsoleSink. On a terminal, cursor moves and the hidden cursor
// are escape sequences, and once the screen is cleared text is laid out as the
// console showed it (tabs as blanks to the next multiple of eight, the wrap at
// the width); after the sink dropped output, the status rows are drawn again.
// On a pipe or a file no escape byte is ever written and every text goes out
// in order, byte for byte. Main thread only, except the last output of the
// process: RestoreTerminal, which any thread may call once at the end, and
// EndConsoleOnInterrupt, which the interrupt thread calls. The interrupt
// thread is started here, by the first PrepareConsole, because its start must
// come after the cursor is hidden and the signals are blocked.
#ifndef BRINDLEWAGONER_OUTPUT_CONSOLE_H_
#define BRINDLEWAGONER_OUTPUT_CONSOLE_H_

#include <ctime>
#include <string>
#include <string_view>

#include "os/run_config.h"
#include "os/signals.h"

// What a line is, for the journal: a message of the relay, an error, a
// caster's text (a warning there), a prompt to press a key (left out), or a
// warning of the relay (a failed attempt).
enum class LineKind { kPlain, kError, kPeer, kPrompt, kWarning };

// Console text. Nothing reaches the sink before a flush.
void Print(std::string_view text);
void PrintInt(int value);
void PrintDouble(double value);
// A line feed and a flush; `kind` is that of every line it ends.
void LineEnd(LineKind kind = LineKind::kPlain);
void Flush();

// Moves the cursor to (column, row) of the screen, counted from 0 at the top
// left, after flushing pending text. Nothing on a pipe.
void SetCursor(int column, int row);

// The first call blocks the signals, hides the cursor and starts the interrupt
// thread with `onInterrupt` for the interrupts (an ending signal shows the
// cursor and ends the process by that signal; a null `onInterrupt` starts
// nothing); every call makes the current cursor position (the last SetCursor)
// the start of the status area.
void PrepareConsole(SignalHandler onInterrupt);

// On a terminal, clears the screen and homes the cursor (once, before the
// banner). Nothing on a pipe.
void ClearScreen();

// Blanks columns 0 to 73 of the four rows of the status area and leaves the
// cursor at its start (on a pipe, the blanking text with its tabs and line
// feeds, then a line end).
void ClearStatusArea();

// Writes the next of the four indicator characters (up, right, down, left) at
// the cursor, and flushes unless the caller flushes what follows with it.
void AdvanceSpinner(bool flush = true);

// The timestamp text of `when` in local time, 24 characters and a line feed,
// such as "Tue Jul 04 09:05:07 2023\n".
std::string FormatTimestamp(std::time_t when);
// The same for the clock's calendar time now.
std::string FormatTimestamp();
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

// Whether the console writes for the journal (standard output is the
// journal's stream): one line per line of text, with a priority prefix; no
// indicator, no blanking, no text that a cursor move ends unfinished. Decided
// once.
bool ConsoleIsJournal();

// A caster's reply to a refused login, neutralised, and its line end. For the
// journal, each of its lines, its CR LF removed, as a warning; an empty reply
// as "caster reply: (none)".
void ShowPeerReply(std::string_view shown);

// The last output of the process: on a terminal whose cursor is hidden, the
// cursor to column 0 below the status area and shown again. Waits at most 1 s
// for the output to take what is pending; nothing written later goes out.
// Safe to call from the interrupt thread at the end of the process.
void RestoreTerminal();

// A line end, "ERROR :\t" with `message` and a line end, then the prompt
// "press Return" as a line; the caller waits and ends. For the journal the
// first line is an error; the lines after it are of `messageKind`. A caster's
// reply (kPeer) goes to the journal as the error line "ERROR : login refused,
// the caster's reply:" and the reply's lines as ShowPeerReply writes them.
void ShowFatalError(const std::string& message, LineKind messageKind = LineKind::kError);

// "press Return" as a line.
void ShowReturnPrompt();

// For the journal alone: `text` as one line of `kind`; nothing on a terminal,
// a pipe or a file. What went before it and ended no line stays where it was.
void NoteForJournal(std::string_view text, LineKind kind);

// The end after an interrupt: RestoreTerminal; for the journal, the line
// "program terminated by user" as the last output.
void EndConsoleOnInterrupt();

// For tests: back to the state at program start (nothing pending, cursor
// shown, status area at (0, 0), indicator at its first character).
void ResetConsoleState();

#endif  // BRINDLEWAGONER_OUTPUT_CONSOLE_H_
