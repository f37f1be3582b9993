// The console layer. The first PrepareConsole also starts the interrupt thread:
// the start-up order (block the signals, hide the cursor, start the thread)
// lives in one place, so that no signal can find the cursor hidden without a
// thread to show it again, and no thread can start before the signals are
// blocked.
#include "output/console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "os/clock.h"
#include "os/console_sink.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/terminal_input.h"
#include "output/number_format.h"
#include "output/screen_layout.h"
#include "output/screen_model.h"

namespace {

struct Position {
  int column = 0;
  int row = 0;
};

// The size assumed when the terminal's cannot be read; also the widest the
// layout gets, so that a wider terminal shows the rows as 80 columns do.
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = kBelowStatusRow + 1;

// Text not yet handed to the sink; a line end or a cursor move flushes it.
std::string pending;
Position cursor;        // the last position set with SetCursor
Position statusOrigin;  // where the status area begins
int spinnerIndex = 0;
bool consolePrepared = false;
bool screenCleared = false;
std::atomic<bool> cursorHidden{false};
// What the terminal shows once the screen was cleared; until then the column
// is unknown and text goes out as it is.
ScreenModel screen(kDefaultColumns, kDefaultRows);
// The journal's current line: text up to its line end.
std::string journalLine;
// The row the cursor goes to at the end: below the status area, and below
// whatever was written after it.
std::atomic<int> endRow{kBelowStatusRow};

// Columns 0 to 73 of each status row are blanked.
constexpr int kBlankedColumns = 74;

// On a pipe the status area is blanked by this text, as a console would show
// it: nine tabs and two blanks reach column 73 on each of the four rows.
constexpr char kBlankingText[] =
    "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  ";

constexpr const char* kArrowsUtf8[] = {"\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93",
                                       "\xE2\x86\x90"};
constexpr const char* kArrowsAscii[] = {"^", ">", "v", "<"};

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

// Whether the console writes for the journal: asked once.
int journalMode = -1;

bool ForJournal() {
  if (journalMode < 0) journalMode = TheConsoleSink().IsJournal() ? 1 : 0;
  return journalMode == 1;
}

bool OnTerminalScreen() {
  return screenCleared && TheConsoleSink().IsTerminal();
}

void ReadWindowSize() {
  int columns = kDefaultColumns;
  int rows = kDefaultRows;
  if (!TheConsoleSink().WindowSize(&columns, &rows)) {
    columns = kDefaultColumns;
    rows = kDefaultRows;
  }
  screen.Resize(std::min(columns, kDefaultColumns), rows);
}

void NoteEndRow() {
  endRow = std::max(kBelowStatusRow, screen.row() + (screen.column() > 0 ? 1 : 0));
}

// After a size change the whole screen is laid out again at the new size and
// drawn anew: the terminal's own reflow leaves the rows of the layout wrong.
void RedrawIfResized() {
  if (!TakeWindowChange()) return;
  int columns = kDefaultColumns;
  int rows = kDefaultRows;
  if (!TheConsoleSink().WindowSize(&columns, &rows)) return;
  std::string redraw = screen.Relayout(std::min(columns, kDefaultColumns), rows);
  if (cursorHidden) redraw = kHideCursor + redraw;
  TheConsoleSink().Write(redraw.data(), redraw.size());
  NoteEndRow();
}

// After the output dropped text, the rows of the status screen are drawn
// again as the model has them, before the model takes the next text.
void RepaintIfDropped() {
  if (!TheConsoleSink().TakeDropNotice() || !OnTerminalScreen()) return;
  std::string repaint = cursorHidden ? kHideCursor : "";
  for (int row = kPacketRow; row < kBelowStatusRow; ++row) repaint += screen.DrawRow(row);
  TheConsoleSink().Write(repaint.data(), repaint.size());
}

// One unit of output: a text or an escape sequence, written whole or not at
// all.
void WriteUnit(const std::string& bytes) {
  TheConsoleSink().Write(bytes.data(), bytes.size());
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One journal line of `kind`: blanks and tabs around it and a CR before its
// line feed removed; empty lines and prompts (nobody can answer one) left out.
void WriteJournalLine(std::string_view line, LineKind kind) {
  if (kind == LineKind::kPrompt) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const char* kBlanks = " \t";
  std::size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return;
  line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
  std::string text = kind == LineKind::kError                                   ? "<3>"
                     : kind == LineKind::kPeer || kind == LineKind::kWarning ? "<4>"
                                                                               : "<6>";
  if (StartsWith(line, "ERROR :\t")) {
    text += "ERROR : ";
    text.append(line.substr(8));
  } else {
    text.append(line.data(), line.size());
  }
  text += '\n';
  WriteUnit(text);
}

// Console text for the journal: every line ended by a line feed is one line,
// of the kind its line end gives.
void WriteForJournal(std::string_view text, LineKind kind) {
  for (char c : text) {
    if (c != '\n') {
      journalLine += c;
      continue;
    }
    WriteJournalLine(journalLine, kind);
    journalLine.clear();
  }
}

void FlushAs(LineKind kind) {
  if (pending.empty()) return;
  if (ForJournal()) {
    WriteForJournal(pending, kind);
  } else if (OnTerminalScreen()) {
    RepaintIfDropped();
    RedrawIfResized();
    WriteUnit(screen.Put(pending));
    NoteEndRow();
  } else {
    WriteUnit(pending);
  }
  pending.clear();
}

void MoveCursor(int column, int row) {
  if (!TheConsoleSink().IsTerminal()) return;
  RepaintIfDropped();
  if (screenCleared) {
    RedrawIfResized();
    screen.MoveTo(column, row);
    NoteEndRow();
  }
  WriteUnit(ScreenModel::CursorTo(column, row));
}

}  // namespace

void Print(std::string_view text) {
  pending.append(text.data(), text.size());
}

void PrintInt(int value) {
  Print(std::to_string(value));
}

void PrintDouble(double value) {
  Print(FormatDouble(value));
}

void Flush() {
  FlushAs(LineKind::kPlain);
}

void LineEnd(LineKind kind) {
  pending.push_back('\n');
  FlushAs(kind);
}

void SetCursor(int column, int row) {
  Flush();
  // Text not ended before the cursor moves belongs to the screen alone.
  journalLine.clear();
  cursor = {column, row};
  MoveCursor(column, row);
}

void PrepareConsole(SignalHandler onInterrupt) {
  if (!consolePrepared) {
    consolePrepared = true;
    // In this order: a signal that comes once the cursor is hidden finds the
    // thread that shows it again.
    if (onInterrupt != nullptr) BlockWaitedSignals();
    if (TheConsoleSink().IsTerminal()) {
      Flush();
      WriteUnit(kHideCursor);
      cursorHidden = true;
      // A Ctrl+C would leave "^C" over the status screen.
      QuietControlEcho();
    }
    StartInterruptThread(
        onInterrupt, [](int signalNumber) { EndProcessBySignal(signalNumber, RestoreTerminal); });
  }
  statusOrigin = cursor;
}

void ClearScreen() {
  if (screenCleared || !TheConsoleSink().IsTerminal()) return;
  Flush();
  ReadWindowSize();
  screen.Clear();
  WriteUnit("\x1b[H\x1b[2J");
  screenCleared = true;
}

void ClearStatusArea() {
  if (ForJournal()) return;
  if (!TheConsoleSink().IsTerminal()) {
    Print(kBlankingText);
    LineEnd();
    return;
  }
  // A terminal's tab only moves the cursor, so the rows are blanked with spaces.
  Flush();
  for (int row = 0; row < kStatusRows; ++row) {
    MoveCursor(0, statusOrigin.row + row);
    Print(std::string(kBlankedColumns, ' '));
    Flush();
  }
  SetCursor(statusOrigin.column, statusOrigin.row);
}

void AdvanceSpinner(bool flush) {
  // The journal gets no indicator steps.
  if (!ForJournal()) {
    Print(TheConsoleSink().IsUtf8() ? kArrowsUtf8[spinnerIndex] : kArrowsAscii[spinnerIndex]);
    if (flush) Flush();
  }
  spinnerIndex = (spinnerIndex + 1) % 4;
}

std::string FormatTimestamp(std::time_t when) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d\n", kWeekdays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_year + 1900);
  return text;
}

std::string FormatTimestamp() {
  return FormatTimestamp(TheClock().CalendarNow());
}

void PrintTimestamp() {
  Print(FormatTimestamp());
  LineEnd();
}

void ShowConfiguration(const RunConfig& config, bool protocolEnabled) {
  if (ForJournal()) {
    // One line, which a filter by priority or a grep keeps whole.
    Flush();
    // A device as its value is typed: the path, a colon and the speed.
    const bool device = !config.sourceDevice.empty();
    const std::string sourcePort =
        std::to_string(device ? config.sourceSpeed : config.sourcePort);
    const std::string casterPort = std::to_string(config.casterPort);
    const std::string attempts = std::to_string(config.attempts);
    const std::string interval = std::to_string(config.retryInterval);
    std::string line;
    for (std::string_view part :
         {std::string_view(kProductString), std::string_view(": source "),
          std::string_view(device ? config.sourceDevice : config.sourceHost),
          std::string_view(":"), std::string_view(sourcePort),
          std::string_view(", caster "), std::string_view(config.casterHost),
          std::string_view(":"), std::string_view(casterPort), std::string_view(", mountpoint "),
          std::string_view(config.mountpoint), std::string_view(", password "),
          std::string_view(config.password.empty() ? "no" : "yes"),
          std::string_view(", attempts "), std::string_view(attempts), std::string_view(" in "),
          std::string_view(interval), std::string_view(" s intervals, protocol "),
          std::string_view(protocolEnabled ? config.protocolPath : std::string_view("no"))}) {
      line.append(part);
    }
    WriteJournalLine(line, LineKind::kPlain);
    return;
  }
  Print(kProductString);
  LineEnd();
  Print("source :");
  LineEnd();
  if (config.sourceDevice.empty()) {
    Print("\tIP :\t");
    Print(config.sourceHost);
    LineEnd();
    Print("\tPort :\t");
    PrintInt(config.sourcePort);
  } else {
    Print("\tdevice :\t");
    Print(config.sourceDevice);
    LineEnd();
    Print("\tspeed :\t");
    PrintInt(config.sourceSpeed);
  }
  LineEnd();
  Print("caster :");
  LineEnd();
  Print("\tIP :\t");
  Print(config.casterHost);
  LineEnd();
  Print("\tPort :\t");
  PrintInt(config.casterPort);
  LineEnd();
  Print("mountpoint :\t");
  Print(config.mountpoint);
  LineEnd();
  Print("password :\t");
  Print(config.password.empty() ? "no" : "yes");
  LineEnd();
  Print("attempts to connect : ");
  PrintInt(config.attempts);
  Print(" in ");
  PrintInt(config.retryInterval);
  Print(" second(s) interval(s)");
  LineEnd();
  Print("protocol :\t");
  if (protocolEnabled) {
    Print("yes :\t");
    Print(config.protocolPath);
  } else {
    Print("no");
  }
  LineEnd();
  LineEnd();
}

void ShowStartTime(const RunConfig& config) {
  if (config.disconnectMinutes > 9) {
    LineEnd();
    Print("disconnect: \t");
    PrintInt(config.disconnectMinutes);
    LineEnd();
  }
  Print("running since : ");
  PrintTimestamp();
}

bool ConsoleIsJournal() {
  return ForJournal();
}

void ShowPacketLine(int length) {
  if (ForJournal()) return;
  SetCursor(kIndicatorColumn, kPacketRow);
  // The indicator goes out with the line, in one write after the cursor move.
  AdvanceSpinner(/*flush=*/false);
  Print("\tpacket size :  ");
  PrintInt(length);
  Print("    ");  // covers the digits of a longer earlier value
  Flush();
}

void ShowPeerReply(std::string_view reply) {
  if (!ForJournal()) {
    Print(reply);
    LineEnd();
    return;
  }
  Flush();
  // A caster that answered nothing leaves a trace too.
  if (reply.empty()) {
    WriteJournalLine("caster reply: (none)", LineKind::kPeer);
    return;
  }
  // Each line of the reply, its CR LF or LF removed, as a warning.
  while (!reply.empty()) {
    std::size_t end = reply.find('\n');
    WriteJournalLine(reply.substr(0, end), LineKind::kPeer);
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
  }
}

void ResetConsoleState() {
  pending.clear();
  journalLine.clear();
  screen = ScreenModel(kDefaultColumns, kDefaultRows);
  endRow = kBelowStatusRow;
  cursor = {};
  statusOrigin = {};
  spinnerIndex = 0;
  consolePrepared = false;
  screenCleared = false;
  cursorHidden = false;
  journalMode = -1;
}

void EndConsoleOnInterrupt() {
  if (!ForJournal()) {
    RestoreTerminal();
    return;
  }
  // The screen shows nothing here; the journal says why the run ended.
  static const char kLine[] = "<6>program terminated by user\n";
  TheConsoleSink().Finish(kLine, sizeof kLine - 1);
}

void RestoreTerminal() {
  RestoreControlEcho();
  std::string last;
  if (cursorHidden.exchange(false)) last = ScreenModel::CursorTo(0, endRow) + kShowCursor;
  TheConsoleSink().Finish(last.data(), last.size());
}

void ShowFatalError(const std::string& message, LineKind messageKind) {
  LineEnd();
  if (messageKind == LineKind::kPeer && ForJournal()) {
    // The caster's own text keeps the caster's priority; the end is an error.
    Flush();
    WriteJournalLine("ERROR :\tlogin refused, the caster's reply:", LineKind::kError);
    ShowPeerReply(message);
    ShowReturnPrompt();
    return;
  }
  Print("ERROR :\t");
  // The message and one line end, each of its lines ended as the kind it is.
  std::string_view text = message;
  std::size_t end = text.find('\n');
  Print(text.substr(0, end));
  LineEnd(LineKind::kError);
  while (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    end = text.find('\n');
    Print(text.substr(0, end));
    LineEnd(messageKind);
  }
  ShowReturnPrompt();
}

void ShowReturnPrompt() {
  Print("press Return");
  LineEnd(LineKind::kPrompt);
}

void NoteForJournal(std::string_view text, LineKind kind) {
  if (!ForJournal()) return;
  WriteJournalLine(text, kind);
}
