// The console and its three renderers. The first Prepare also starts the
// interrupt thread: the start-up order (block the signals, hide the cursor,
// start the thread) lives in one place, so that no signal can find the cursor
// hidden without a thread to show it again, and no thread can start before the
// signals are blocked.
#include "output/console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "os/clock.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "os/signals.h"
#include "os/terminal_input.h"
#include "output/configuration_summary.h"
#include "output/number_format.h"
#include "output/screen_layout.h"
#include "output/screen_model.h"

namespace {

// The size assumed when the terminal's cannot be read; also the widest the
// layout gets, so that a wider terminal shows the rows as 80 columns do.
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = kBelowStatusRow + 1;

// Columns 0 to 73 of each status row are blanked.
constexpr int kBlankedColumns = 74;

// On a stream the status area is blanked by this text, as a console would
// show it: nine tabs and two blanks reach column 73 on each of the four rows.
constexpr char kBlankingText[] =
    "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  ";

constexpr const char* kArrowsUtf8[] = {"\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93",
                                       "\xE2\x86\x90"};
constexpr const char* kArrowsAscii[] = {"^", ">", "v", "<"};

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

// How long a stream's renderer may hold back a line's beginning.
constexpr int kHoldMs = 200;

// The texts around the three figures of a report.
struct ReportLayout {
  const char* beforeRate;
  const char* beforeSize;
  const char* beforeInterval;
  const char* end;
};
constexpr ReportLayout kScreenReport = {
    "\taverage data rate :  ", " bytes/s        \t\t\t\t\taverage packet size :  ",
    " bytes       \t\t\t\t\taverage transmission interval :  ", " s      "};
constexpr ReportLayout kJournalReport = {"average data rate : ", " bytes/s, average packet size : ",
                                         " bytes, average transmission interval : ", " s"};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The base draws as a screen does (the terminal and the stream share it); each
// renderer writes whole units to the sink.
class ConsoleRenderer {
 public:
  explicit ConsoleRenderer(ConsoleSink& sink) : sink_(sink) {}
  virtual ~ConsoleRenderer() = default;

  // Flushed text; `kind` is that of every line it ends.
  virtual void Text(std::string_view text, LineKind kind) = 0;
  // The cursor to (column, row), after the text before it was flushed.
  virtual void MoveCursor(int /*column*/, int /*row*/) {}
  // Once, at the first Prepare.
  virtual void HideCursor(Console& /*console*/) {}
  virtual void ClearScreen(Console& /*console*/) {}
  virtual void BlankStatusArea(Console& console, int /*column*/, int /*row*/) {
    console.Print(kBlankingText);
    console.LineEnd(LineKind::kPlain);
  }
  // The indicator character of `step`; null where none is shown.
  virtual const char* IndicatorStep(int step) {
    return sink_.IsUtf8() ? kArrowsUtf8[step] : kArrowsAscii[step];
  }
  virtual void PacketLine(Console& console, int length) {
    console.SetCursor(kIndicatorColumn, kPacketRow);
    // The indicator goes out with the line, in one write after the cursor move.
    console.AdvanceSpinner(/*flush=*/false);
    console.Print("\tpacket size :  ");
    console.Print(std::to_string(length));
    console.Print("    ");  // covers the digits of a longer earlier value
    console.Flush();
  }
  virtual void PeerReply(Console& console, std::string_view reply) {
    console.Print(reply);
    console.LineEnd(LineKind::kPlain);
  }
  virtual const ReportLayout& Report() { return kScreenReport; }
  // The banner and the summary; the journal's is one line.
  virtual void Configuration(Console& console, const RunConfig& config, bool protocolEnabled) {
    // Each line one unit, as it is flushed by its line end.
    for (const SummaryLine& line : ConfigurationSummary(config, protocolEnabled)) {
      console.Print(line.text);
      console.LineEnd(LineKind::kPlain);
    }
  }
  // A fatal error with a caster's reply, where it is shown apart; false where
  // it is shown as any other message.
  virtual bool FatalPeerError(Console& /*console*/, std::string_view /*reply*/) { return false; }
  // A line for the journal alone.
  virtual void Note(std::string_view /*text*/, LineKind /*kind*/) {}
  // Before a pause of `ms`: what is held back goes out.
  virtual void BeforePause(int /*ms*/) {}
  // The last output of the process; any thread, once.
  virtual void End() { sink_.Finish("", 0); }
  virtual void EndOnInterrupt() { End(); }
  virtual void WriteError(const char* data, std::size_t n) { sink_.WriteError(data, n); }

 protected:
  void WriteUnit(std::string_view bytes) { sink_.Write(bytes.data(), bytes.size()); }

  ConsoleSink& sink_;
};

namespace {

// A terminal that positions a cursor. Once the screen is cleared, text is laid
// out by the screen model; until then the column is unknown and text goes out
// as it is.
class TerminalRenderer : public ConsoleRenderer {
 public:
  explicit TerminalRenderer(ConsoleSink& sink) : ConsoleRenderer(sink) {}

  void Text(std::string_view text, LineKind /*kind*/) override {
    if (!cleared_) {
      WriteUnit(text);
      return;
    }
    RepaintIfDropped();
    RedrawIfResized();
    WriteUnit(screen_.Put(text));
    NoteEndRow();
  }

  void MoveCursor(int column, int row) override {
    RepaintIfDropped();
    if (cleared_) {
      RedrawIfResized();
      screen_.MoveTo(column, row);
      NoteEndRow();
    }
    WriteUnit(ScreenModel::CursorTo(column, row));
  }

  void HideCursor(Console& console) override {
    console.Flush();
    WriteUnit(kHideCursor);
    cursorHidden_ = true;
    // A Ctrl+C would leave "^C" over the status screen.
    QuietControlEcho();
  }

  void ClearScreen(Console& console) override {
    if (cleared_) return;
    console.Flush();
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
    if (!sink_.WindowSize(&columns, &rows)) {
      columns = kDefaultColumns;
      rows = kDefaultRows;
    }
    screen_ = ScreenModel(std::min(columns, kDefaultColumns), rows);
    WriteUnit("\x1b[H\x1b[2J");
    cleared_ = true;
  }

  // A terminal's tab only moves the cursor, so the rows are blanked with
  // spaces.
  void BlankStatusArea(Console& console, int column, int row) override {
    console.Flush();
    for (int k = 0; k < kStatusRows; ++k) {
      MoveCursor(0, row + k);
      Text(std::string(kBlankedColumns, ' '), LineKind::kPlain);
    }
    console.SetCursor(column, row);
  }

  void End() override {
    RestoreControlEcho();
    std::string last;
    if (cursorHidden_.exchange(false)) last = ScreenModel::CursorTo(0, endRow_) + kShowCursor;
    sink_.Finish(last.data(), last.size());
  }

 private:
  void NoteEndRow() {
    endRow_ = std::max(kBelowStatusRow, screen_.row() + (screen_.column() > 0 ? 1 : 0));
  }

  // After a size change the whole screen is laid out again at the new size
  // and drawn anew: the terminal's own reflow leaves the rows of the layout
  // wrong.
  void RedrawIfResized() {
    if (!TakeWindowChange()) return;
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
    if (!sink_.WindowSize(&columns, &rows)) return;
    std::string redraw = screen_.Relayout(std::min(columns, kDefaultColumns), rows);
    if (cursorHidden_) redraw = kHideCursor + redraw;
    WriteUnit(redraw);
    NoteEndRow();
  }

  // After the output dropped text, the rows of the status screen are drawn
  // again as the model has them, before the model takes the next text.
  void RepaintIfDropped() {
    if (!sink_.TakeDropNotice() || !cleared_) return;
    std::string repaint = cursorHidden_ ? kHideCursor : "";
    for (int row = kPacketRow; row < kBelowStatusRow; ++row) repaint += screen_.DrawRow(row);
    WriteUnit(repaint);
  }

  bool cleared_ = false;
  std::atomic<bool> cursorHidden_{false};
  // What the terminal shows once the screen was cleared.
  ScreenModel screen_{kDefaultColumns, kDefaultRows};
  // The row the cursor goes to at the end: below the status area, and below
  // whatever was written after it.
  std::atomic<int> endRow_{kBelowStatusRow};
};

// A pipe, a socket, a file, or a terminal that cannot position a cursor: every
// text in order, byte for byte. Text that does not end a line (the indicator
// steps and the packet lines, up to one per packet) is held and goes out with
// the next text that ends one, once it is kHoldMs old, or before a longer
// pause: the reader gets the same bytes in far fewer writes. A held unit never
// grows beyond kHeldBytes: a pipe takes it whole, and a pipe that stops being
// read still fills to within that of its size. The end writes what is held
// first, from any thread.
class StreamRenderer : public ConsoleRenderer {
 public:
  explicit StreamRenderer(ConsoleSink& sink) : ConsoleRenderer(sink) {}

  void Text(std::string_view text, LineKind /*kind*/) override {
    std::lock_guard<std::mutex> lock(heldMutex_);
    const double now = NowSeconds();
    if (held_.size() + text.size() > kHeldBytes) WriteHeldLocked();
    if (text.size() > kHeldBytes) {
      WriteUnit(text);
      return;
    }
    if (held_.empty()) heldSince_ = now;
    held_.append(text.data(), text.size());
    if (held_.back() == '\n' || now - heldSince_ >= kHoldMs / 1000.0) WriteHeldLocked();
  }

  void BeforePause(int ms) override {
    if (ms >= kHoldMs) WriteHeld();
  }
  void End() override {
    WriteHeld();
    sink_.Finish("", 0);
  }
  void WriteError(const char* data, std::size_t n) override {
    WriteHeld();  // standard error may be the same object
    sink_.WriteError(data, n);
  }

 private:
  static constexpr std::size_t kHeldBytes = 512;

  void WriteHeldLocked() {
    if (held_.empty()) return;
    WriteUnit(held_);
    held_.clear();
  }
  void WriteHeld() {
    std::lock_guard<std::mutex> lock(heldMutex_);
    WriteHeldLocked();
  }

  std::mutex heldMutex_;
  std::string held_;
  double heldSince_ = 0;
};

// The journal: every line ended by a line feed is one line, with the priority
// of the kind its line end gives; no indicator, no blanking, no text that a
// cursor move ends unfinished.
class JournalRenderer : public ConsoleRenderer {
 public:
  explicit JournalRenderer(ConsoleSink& sink) : ConsoleRenderer(sink) {}

  void Text(std::string_view text, LineKind kind) override {
    for (char c : text) {
      if (c != '\n') {
        line_ += c;
        continue;
      }
      WriteLine(line_, kind);
      line_.clear();
    }
  }
  // Text not ended before the cursor moves belongs to the screen alone.
  void MoveCursor(int /*column*/, int /*row*/) override { line_.clear(); }
  void BlankStatusArea(Console& /*console*/, int /*column*/, int /*row*/) override {}
  const char* IndicatorStep(int /*step*/) override { return nullptr; }
  void PacketLine(Console& /*console*/, int /*length*/) override {}

  void PeerReply(Console& console, std::string_view reply) override {
    console.Flush();
    // A caster that answered nothing leaves a trace too.
    if (reply.empty()) {
      WriteLine("caster reply: (none)", LineKind::kPeer);
      return;
    }
    // Each line of the reply, its CR LF or LF removed, as a warning.
    while (!reply.empty()) {
      std::size_t end = reply.find('\n');
      WriteLine(reply.substr(0, end), LineKind::kPeer);
      reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    }
  }

  const ReportLayout& Report() override { return kJournalReport; }

  // One line, which a filter by priority or a grep keeps whole.
  void Configuration(Console& console, const RunConfig& config, bool protocolEnabled) override {
    console.Flush();
    // A device as its value is typed: the path, a colon and the speed.
    const bool device = !config.sourceDevice.empty();
    const std::string sourcePort = std::to_string(device ? config.sourceSpeed : config.sourcePort);
    const std::string casterPort = std::to_string(config.casterPort);
    const std::string attempts = std::to_string(config.attempts);
    const std::string interval = std::to_string(config.retryInterval);
    std::string line;
    for (std::string_view part :
         {std::string_view(kProductString), std::string_view(": source "),
          std::string_view(device ? config.sourceDevice : config.sourceHost),
          std::string_view(":"), std::string_view(sourcePort), std::string_view(", caster "),
          std::string_view(config.casterHost), std::string_view(":"), std::string_view(casterPort),
          std::string_view(", mountpoint "), std::string_view(config.mountpoint),
          std::string_view(", password "), std::string_view(config.password.empty() ? "no" : "yes"),
          std::string_view(", attempts "), std::string_view(attempts), std::string_view(" in "),
          std::string_view(interval), std::string_view(" s intervals, protocol "),
          std::string_view(protocolEnabled ? config.protocolPath : std::string_view("no"))}) {
      line.append(part);
    }
    WriteLine(line, LineKind::kPlain);
  }

  // The caster's own text keeps the caster's priority; the end is an error.
  bool FatalPeerError(Console& console, std::string_view reply) override {
    console.Flush();
    WriteLine("ERROR :\tlogin refused, the caster's reply:", LineKind::kError);
    PeerReply(console, reply);
    return true;
  }

  void Note(std::string_view text, LineKind kind) override { WriteLine(text, kind); }

  // The screen shows nothing here; the journal says why the run ended.
  void EndOnInterrupt() override {
    static const char kLine[] = "<6>program terminated by user\n";
    sink_.Finish(kLine, sizeof kLine - 1);
  }

 private:
  // One line of `kind`: blanks and tabs around it and a CR before its line
  // feed removed; empty lines and prompts (nobody can answer one) left out.
  void WriteLine(std::string_view line, LineKind kind) {
    if (kind == LineKind::kPrompt) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const char* kBlanks = " \t";
    std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return;
    line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    std::string text = kind == LineKind::kError                                ? "<3>"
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

  // The current line: text up to its line end.
  std::string line_;
};

std::unique_ptr<ConsoleRenderer> MakeRenderer(ConsoleSink& sink) {
  switch (sink.Kind()) {
    case OutputKind::kTerminal:
      return std::make_unique<TerminalRenderer>(sink);
    case OutputKind::kJournal:
      return std::make_unique<JournalRenderer>(sink);
    case OutputKind::kStream:
      break;
  }
  return std::make_unique<StreamRenderer>(sink);
}

}  // namespace

Console::Console(ConsoleSink& sink) : renderer_(MakeRenderer(sink)) {}

Console::~Console() = default;

void Console::Print(std::string_view text) {
  pending_.append(text.data(), text.size());
}

void Console::FlushAs(LineKind kind) {
  if (pending_.empty()) return;
  renderer_->Text(pending_, kind);
  pending_.clear();
}

void Console::Flush() {
  FlushAs(LineKind::kPlain);
}

void Console::LineEnd(LineKind kind) {
  pending_.push_back('\n');
  FlushAs(kind);
}

void Console::SetCursor(int column, int row) {
  Flush();
  cursor_ = {column, row};
  renderer_->MoveCursor(column, row);
}

void Console::Prepare(SignalHandler onInterrupt) {
  if (!prepared_) {
    prepared_ = true;
    // In this order: a signal that comes once the cursor is hidden finds the
    // thread that shows it again.
    if (onInterrupt != nullptr) BlockWaitedSignals();
    renderer_->HideCursor(*this);
    StartInterruptThread(onInterrupt, [this](int signalNumber) {
      EndProcessBySignal(signalNumber, [this] { RestoreTerminal(); });
    });
  }
  statusOrigin_ = cursor_;
}

void Console::ClearScreen() {
  renderer_->ClearScreen(*this);
}

void Console::ClearStatusArea() {
  renderer_->BlankStatusArea(*this, statusOrigin_.column, statusOrigin_.row);
}

void Console::AdvanceSpinner(bool flush) {
  if (const char* step = renderer_->IndicatorStep(spinnerIndex_)) {
    Print(step);
    if (flush) Flush();
  }
  spinnerIndex_ = (spinnerIndex_ + 1) % 4;
}

void Console::ShowPacketLine(int length) {
  renderer_->PacketLine(*this, length);
}

void Console::ShowPeerReply(std::string_view reply) {
  renderer_->PeerReply(*this, reply);
}

void Console::ShowThroughput(double rate, double packetSize, double interval) {
  const ReportLayout& layout = renderer_->Report();
  Print(layout.beforeRate);
  Print(FormatDouble(rate));
  Print(layout.beforeSize);
  Print(FormatDouble(packetSize));
  Print(layout.beforeInterval);
  Print(FormatDouble(interval));
  Print(layout.end);
  LineEnd(LineKind::kPlain);
}

void Console::ShowConfiguration(const RunConfig& config, bool protocolEnabled) {
  renderer_->Configuration(*this, config, protocolEnabled);
}

void Console::NoteForJournal(std::string_view text, LineKind kind) {
  renderer_->Note(text, kind);
}

void Console::RestoreTerminal() {
  renderer_->End();
}

void Console::EndOnInterrupt() {
  renderer_->EndOnInterrupt();
}

void Console::Pause(int ms) {
  renderer_->BeforePause(ms);
  if (WatchdogSliceMs() == 0) {
    TheClock().SleepMs(ms);
    return;
  }
  FeedWatchdog();
  while (ms > 0) {
    int slice = WatchdogSliceMs();
    int piece = ms < slice ? ms : slice;
    TheClock().SleepMs(piece);
    ms -= piece;
    FeedWatchdog();
  }
}

void Console::WriteError(const char* data, std::size_t n) {
  renderer_->WriteError(data, n);
}

void Console::PrintInt(int value) {
  Print(std::to_string(value));
}

void Console::PrintDouble(double value) {
  Print(FormatDouble(value));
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

void Console::PrintTimestamp() {
  Print(FormatTimestamp());
  LineEnd();
}

void Console::ShowStartTime(const RunConfig& config) {
  if (config.disconnectMinutes > 9) {
    LineEnd();
    Print("disconnect: \t");
    PrintInt(config.disconnectMinutes);
    LineEnd();
  }
  Print("running since : ");
  PrintTimestamp();
}

void Console::ShowFatalError(const std::string& message, LineKind messageKind) {
  LineEnd();
  if (messageKind == LineKind::kPeer && renderer_->FatalPeerError(*this, message)) {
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

void Console::ShowReturnPrompt() {
  Print("press Return");
  LineEnd(LineKind::kPrompt);
}
