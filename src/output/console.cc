#include "output/console.h"

#include <atomic>
#include <cstdio>

#include "os/clock.h"
#include "os/console_sink.h"
#include "os/process.h"
#include "output/number_format.h"

namespace {

struct Position {
  int column = 0;
  int row = 0;
};

// Text not yet handed to the sink; a line end or a cursor move flushes it.
std::string pending;
Position cursor;        // the last position set with SetCursor
Position statusOrigin;  // where the status area begins
int spinnerIndex = 0;
bool consolePrepared = false;
bool screenCleared = false;
std::atomic<bool> cursorHidden{false};

// Columns 0 to 73 of each status row are blanked.
constexpr int kStatusRows = 4;
constexpr int kBlankedColumns = 74;

// On a pipe the status area is blanked by this text, as a console would show
// it: nine tabs and two blanks reach column 73 on each of the four rows.
constexpr char kBlankingText[] =
    "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  ";

constexpr const char* kArrowsUtf8[] = {"\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93",
                                       "\xE2\x86\x90"};
constexpr const char* kArrowsAscii[] = {"^", ">", "v", "<"};

void WriteEscape(const std::string& sequence) {
  TheConsoleSink().Write(sequence.data(), sequence.size());
}

std::string CursorPosition(int column, int row) {
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  return text;
}

}  // namespace

void Print(std::string_view text) { pending.append(text.data(), text.size()); }

void PrintInt(int value) { Print(FormatInt(value)); }

void PrintDouble(double value) { Print(FormatDouble(value)); }

void Flush() {
  if (pending.empty()) return;
  TheConsoleSink().Write(pending.data(), pending.size());
  pending.clear();
}

void LineEnd() {
  pending.push_back('\n');
  Flush();
}

void SetCursor(int column, int row) {
  Flush();
  cursor = {column, row};
  if (TheConsoleSink().IsTerminal()) WriteEscape(CursorPosition(column, row));
}

void PrepareConsole(InterruptHandler handler) {
  if (!consolePrepared) {
    consolePrepared = true;
    StartInterruptThread(handler);
    if (TheConsoleSink().IsTerminal()) {
      Flush();
      WriteEscape("\x1b[?25l");
      cursorHidden = true;
    }
  }
  statusOrigin = cursor;
}

void ClearScreen() {
  if (screenCleared || !TheConsoleSink().IsTerminal()) return;
  screenCleared = true;
  Flush();
  WriteEscape("\x1b[H\x1b[2J");
}

void ClearStatusArea() {
  if (!TheConsoleSink().IsTerminal()) {
    Print(kBlankingText);
    LineEnd();
    return;
  }
  // A terminal's tab only moves the cursor, so the rows are blanked with spaces.
  Flush();
  std::string blanking;
  for (int row = 0; row < kStatusRows; ++row) {
    blanking += CursorPosition(0, statusOrigin.row + row);
    blanking.append(kBlankedColumns, ' ');
  }
  WriteEscape(blanking);
  SetCursor(statusOrigin.column, statusOrigin.row);
}

void AdvanceSpinner(bool flush) {
  Print(TheConsoleSink().IsUtf8() ? kArrowsUtf8[spinnerIndex] : kArrowsAscii[spinnerIndex]);
  if (flush) Flush();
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

std::string FormatTimestamp() { return FormatTimestamp(TheClock().CalendarNow()); }

void PrintTimestamp() {
  Print(FormatTimestamp());
  LineEnd();
}

void ShowConfiguration(const RunConfig& config, bool protocolEnabled) {
  Print(kProductString);
  LineEnd();
  Print("source :");
  LineEnd();
  Print("\tIP :\t");
  Print(config.sourceHost);
  LineEnd();
  Print("\tPort :\t");
  PrintInt(config.sourcePort);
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

void ResetConsoleState() {
  pending.clear();
  cursor = {};
  statusOrigin = {};
  spinnerIndex = 0;
  consolePrepared = false;
  screenCleared = false;
  cursorHidden = false;
}

void RestoreTerminal() {
  if (cursorHidden.exchange(false)) WriteEscape("\x1b[?25h");
}

void FatalError(const std::string& message) {
  LineEnd();
  Print("ERROR :\t");
  Print(message);
  LineEnd();
  WaitForReturnAndExit();
}

void WaitForReturnAndExit() {
  Print("press Return");
  LineEnd();
  ReadOneByte();
  ExitProcess();
}
