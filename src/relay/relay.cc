#include "relay/relay.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "net/caster_connection.h"
#include "net/connect_attempts.h"
#include "net/source_connection.h"
#include "os/clock.h"
#include "os/failed_runs.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "output/screen_layout.h"
#include "relay/process_state.h"
#include "relay/statistics.h"

namespace {

// Once the interrupt has started to close everything, a failed read or send is
// its doing: wait for the end it has under way instead of showing it.
void StopIfInterrupted() {
  if (interruptUnderWay) EndProcessAfter(nullptr);
}

// The status area's text, also the service's status line.
void ShowStatus(Console& console, std::string_view text, LineKind kind = LineKind::kPlain) {
  StopIfInterrupted();
  NotifyStatus(text);
  console.ClearStatusArea();
  console.Print(text);
  console.LineEnd(kind);
}

void RecordEvent(std::string_view text) {
  LogEvent(text);
}

// One step of the packet indicator while a wait goes on.
void ShowPoll(Console& console) {
  StopIfInterrupted();
  console.SetCursor(kIndicatorColumn, kPacketRow);
  console.AdvanceSpinner();
}

void CloseBothLinks() {
  sourceLink.load()->Close();
  casterSocket.Close();
}

// Both links closed after a loss in the relay phase.
void Terminate() {
  CloseBothLinks();
  RecordEvent("source/caster connection terminated");
}

// The exits of a cycle: the status message and its kind, the protocol event,
// then either both links closed and the pause at the head of the next cycle,
// or the pause with both links still open and the termination, after which
// the next cycle starts at once. First the relay phase's, in the order of
// RelayEnd, then the first-packet wait's, in the order of FirstPacketResult
// after kArrived.
struct CycleExit {
  int end;  // the RelayEnd or FirstPacketResult, as a number
  const char* status;
  LineKind kind;
  const char* event;
  int pauseMs;
  bool pauseBeforeClosing;
};
constexpr CycleExit kCycleExits[] = {
    {static_cast<int>(RelayEnd::kDisconnect), "disconnect time elapsed - will reconnect",
     LineKind::kPlain, "disconnect time elapsed", kDisconnectPauseMs, false},
    {static_cast<int>(RelayEnd::kSourceClosed), "ERROR : source connection lost, try to reconnect",
     LineKind::kError, "source connection lost", kSourceExitPauseMs, true},
    {static_cast<int>(RelayEnd::kSourceSilent),
     "ERROR : no data recieved for 20 seconds, try to reconnect", LineKind::kError,
     "no data recieved for 20 seconds", kSourceExitPauseMs, true},
    {static_cast<int>(RelayEnd::kCasterLost), "ERROR : caster connection lost, try to reconnect",
     LineKind::kError, "caster connection lost", kCasterExitPauseMs, true},
    {static_cast<int>(FirstPacketResult::kSilence),
     "no data recieved for 20 seconds, try to reconnect", LineKind::kPlain,
     "no data recieved for 20 seconds", kFirstPacketExitPauseMs, false},
    {static_cast<int>(FirstPacketResult::kClosed), "source connection lost, try to reconnect",
     LineKind::kPlain, "source connection lost", kFirstPacketExitPauseMs, false},
};
constexpr std::size_t kRelayEnds = static_cast<std::size_t>(RelayEnd::kCasterLost) + 1;
constexpr std::size_t kFirstPacketEnds = static_cast<std::size_t>(FirstPacketResult::kClosed);
constexpr bool CycleExitsInOrder() {
  for (std::size_t i = 0; i < kRelayEnds; ++i) {
    if (kCycleExits[i].end != static_cast<int>(i)) return false;
  }
  for (std::size_t i = 0; i < kFirstPacketEnds; ++i) {
    if (kCycleExits[kRelayEnds + i].end != static_cast<int>(i) + 1) return false;
  }
  return std::size(kCycleExits) == kRelayEnds + kFirstPacketEnds;
}
static_assert(CycleExitsInOrder(), "one row per end, in its order");

int EndCycle(Console& console, const CycleExit& row) {
  ShowStatus(console, row.status, row.kind);
  RecordEvent(row.event);
  if (!row.pauseBeforeClosing) {
    CloseBothLinks();
    return row.pauseMs;
  }
  console.Pause(row.pauseMs);
  Terminate();
  return 0;
}

// After a login: whatever waited in the source link while the caster was
// connected is old. Reads and drops until a read finds nothing waiting (or
// the source closed), at most kLoginDropLimitBytes, so that the caster's
// clients get fresh data instead of a burst of old. Reads stay whole: the
// next read goes on with the very next byte.
void DropWaitingSourceData() {
  long dropped = 0;
  SourceLink& source = *sourceLink;
  while (dropped < kLoginDropLimitBytes && source.Receive() && source.Length() > 0) {
    dropped += source.Length();
  }
}

constexpr char kAllLoginsRefused[] = "caster refused the login (20 of 20)";
static_assert(kLoginTries == 20, "the text names the number of login tries");

}  // namespace

int RunPauseMs(int failedRuns) {
  int pauseMs = 0;
  for (int run = 1; run <= failedRuns && pauseMs < kLongestRunPauseMs; ++run) {
    pauseMs = run == 1 ? kFirstRunPauseMs : std::min(2 * pauseMs, kLongestRunPauseMs);
  }
  return pauseMs;
}

FirstPacketResult WaitForFirstPacket(Console& console) {
  SourceLink& source = *sourceLink;
  double waitStart = NowSeconds();
  double lastPoll = waitStart;
  bool open = source.Receive();
  console.Pause(kPollMs);
  while (open && source.Length() == -1) {
    if (lastPoll - waitStart >= kSilenceLimitSeconds) return FirstPacketResult::kSilence;
    console.Pause(kPollMs);
    open = source.Receive();
    console.Pause(kPollMs);
    lastPoll = NowSeconds();
    ShowPoll(console);
  }
  return open ? FirstPacketResult::kArrived : FirstPacketResult::kClosed;
}

RelayEnd RelayPasses(Console& console, int disconnectSeconds) {
  console.ClearStatusArea();
  NotifyStatus("relaying");
  SourceLink& source = *sourceLink;
  // A block that waits for room waits in SendBytes within its bound, never
  // in the system: a splice would begin the bound again with every piece.
  if (!casterSocket.SetNonBlocking()) return RelayEnd::kCasterLost;
  StartReportPeriod();
  double relayStart = NowSeconds();
  for (;;) {
    if (disconnectSeconds > 0 && NowSeconds() - relayStart >= disconnectSeconds) {
      return RelayEnd::kDisconnect;
    }
    double waitStart = NowSeconds();
    double lastPoll = waitStart;
    bool open = source.Receive();
    int length = source.Length();
    // Nothing more at once: what a full block left held back goes now.
    if (!open || length <= 0) casterSocket.Push();
    while (open && length == -1 && lastPoll - waitStart < kSilenceLimitSeconds) {
      console.Pause(kPollMs);
      open = source.Receive();
      length = source.Length();
      lastPoll = NowSeconds();
      ShowPoll(console);
    }
    if (!open) return RelayEnd::kSourceClosed;
    if (length <= 0) return RelayEnd::kSourceSilent;

    StopIfInterrupted();
    RecordPacket(console, length, lastPoll - waitStart);
    ReportThroughput(console);

    // Sent from where it was read (a TCP source's block never enters the
    // process). A full block: more is waiting, so the system may fill its
    // segments (far fewer of them at a high rate) until the source lets up.
    const bool moreFollows = length == TCPSocket::BlockCapacity;
    if (!source.SendTo(casterSocket, moreFollows)) return RelayEnd::kCasterLost;
  }
}

int EndFirstPacketWait(Console& console, FirstPacketResult result) {
  return EndCycle(console, kCycleExits[kRelayEnds + static_cast<std::size_t>(result) - 1]);
}

int EndRelayPhase(Console& console, RelayEnd end) {
  return EndCycle(console, kCycleExits[static_cast<std::size_t>(end)]);
}

int RunCycle(Console& console, const RunConfig& config, int pauseMs, ProgramEnd* end) {
  if (pauseMs > 0) {
    NotifyStatus("pausing before the next connection");
    console.Pause(pauseMs);
  }
  if (!sourceLink.load()->IsOpen()) {
    ChooseSourceLink(config);
    if (!ConnectSource(console, *sourceLink, config.attempts, config.retryInterval)) {
      if (end != nullptr) {
        *end = {kExitMayRecover, GiveUpText("source", config.attempts, config.retryInterval)};
      }
      return kRunEnded;
    }
  }
  ShowStatus(console, "wait on first packet from source");
  FirstPacketResult first = WaitForFirstPacket(console);
  if (first != FirstPacketResult::kArrived) return EndFirstPacketWait(console, first);
  RecordEvent("first packet recieved from source");

  if (!casterSocket.connected) {
    CasterLogin login = ConnectCaster(
        console, casterSocket, config.casterHost, config.casterAddress, config.casterPort,
        config.mountpoint, config.password, config.attempts, config.retryInterval, *sourceLink);
    if (login != CasterLogin::kAccepted) {
      if (end != nullptr) {
        *end = {kExitMayRecover, login == CasterLogin::kRefused
                                     ? std::string(kAllLoginsRefused)
                                     : GiveUpText("caster", config.attempts, config.retryInterval)};
      }
      return kRunEnded;
    }
    // The station works: the runs that failed before it no longer count.
    ForgetFailedRuns();
  }
  DropWaitingSourceData();
  return EndRelayPhase(console, RelayPasses(console, config.disconnectMinutes * 60));
}

ProgramEnd RunRelay(Console& console, const RunConfig& config) {
  ProgramEnd end;
  for (int pauseMs = kStartPauseMs; pauseMs != kRunEnded;) {
    pauseMs = RunCycle(console, config, pauseMs, &end);
  }
  return end;
}
