#include "relay/program.h"

#include <cstdlib>
#include <string>

#include "config/command_line.h"
#include "net/connect_attempts.h"
#include "os/failed_runs.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "os/signals.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "output/screen_layout.h"
#include "relay/process_state.h"
#include "relay/relay.h"
#include "relay/shutdown.h"

namespace {

// After failed runs in a row, the station waits before its first connection,
// so that a caster that keeps refusing it is not asked again at once.
void PauseAfterFailedRuns(Console& console) {
  const int failedRuns = FailedRuns();
  const int pauseMs = RunPauseMs(failedRuns);
  if (pauseMs <= 0) return;
  const std::string text = "waiting " + std::to_string(pauseMs / 1000) +
                           " s before the first connection, after " + std::to_string(failedRuns) +
                           " failed run(s) in a row";
  NotifyStatus(text);
  console.NoteForJournal(text, LineKind::kPlain);
  SleepPause(console, pauseMs);
}

// Everything up to the end: the command line, the configuration, the protocol
// file, the console and the relay, until one of them gives up.
void RunStation(Console& console, int argc, char** argv, ProgramEnd* end) {
  if (!ParseCommandLine(console, argc, argv, &runConfig, &protocolEnabled, end)) return;
  console.ClearScreen();
  console.ShowConfiguration(runConfig, protocolEnabled);
  if (protocolEnabled && !WriteProtocolHeader(runConfig)) {
    static constexpr char kFileHeld[] = "protocol file already open";
    console.ShowFatalError(kFileHeld);
    *end = {kExitMayRecover, kFileHeld};
    return;
  }
  console.ShowStartTime(runConfig);

  // The second call makes the start of the status row the start of the
  // status area.
  const SignalHandler onInterrupt = [&console](int signalNumber) {
    OnInterruptSignal(console, signalNumber);
  };
  console.Prepare(onInterrupt);
  console.SetCursor(kStatusColumn, kStatusRow);
  console.Prepare(onInterrupt);
  // Up before the first connection, so that a caster down at boot does not
  // hold the service's start.
  NotifyReady();
  PauseAfterFailedRuns(console);

  *end = RunRelay(console, runConfig);
}

}  // namespace

void RunProgram(Console& console, int argc, char** argv) {
  // A reader of standard output that goes away, or a terminal that stops
  // background output, must not end or stop the relay.
  IgnoreOutputSignals();
  UseFailedRunsDirectory(std::getenv("RUNTIME_DIRECTORY"));

  ProgramEnd end;
  RunStation(console, argc, argv, &end);

  // The one end of the program (an interrupt ends it on its own thread): the
  // service's last status line, the wait for Return that the error's prompt
  // asked for, the status.
  if (end.status == kExitMayRecover) NoteFailedRun();
  NotifyFinalStatus(end.status == kExitUserEnd ? "ended: " + end.text
                                               : "ended with an error: " + end.text);
  ReadOneByte();
  EndProcessAfter([&console] { ExitShutdownSteps(console); }, end.status);
}
