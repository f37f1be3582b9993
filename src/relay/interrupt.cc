#include "relay/interrupt.h"

#include <algorithm>

#include "os/clock.h"
#include "os/failed_runs.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "relay/process_state.h"

namespace {

// Runs under the exit lock, so the flag is only ever seen set by a process
// that is about to end.
void MarkedInterruptSteps() {
  interruptUnderWay = true;
  InterruptShutdownSteps();
}

// The records not yet written, for what is left of the end's bound after the
// console's last output: a file system that blocks writes cannot hold up the
// end (a thread stuck in a write only delays the exit until the kernel lets
// it go).
void WaitForRecords(double start) {
  WaitForProtocolFile(std::max(0.0, kProtocolEndSeconds - (NowSeconds() - start)));
}

}  // namespace

void OnConsoleInterrupt(int /*signalNumber*/) {
  EndProcessAfter(MarkedInterruptSteps);
}

void InterruptShutdownSteps() {
  const double start = NowSeconds();
  // Record and close in one step: no record of the main thread, which may
  // react to the links closed below, can follow ours. Returns at once, so the
  // links go down even while the file system holds a write.
  if (protocolEnabled) LogEventAndClose("program terminated by user");
  // The main thread may be in a call on either link: shut them down rather
  // than release their descriptors under it. The process end closes them.
  sourceSocket.ShutDown();
  sourceConnected = false;
  casterSocket.ShutDown();
  casterConnected = false;
  EndConsoleOnInterrupt();
  // A person ended the station: its next run starts without waiting.
  ForgetFailedRuns();
  NotifyFinalStatus("ended by the user: program terminated by user");
  if (protocolEnabled) WaitForRecords(start);
}

void ExitShutdownSteps() {
  const double start = NowSeconds();
  if (casterSocket.connected) casterSocket.Close();
  casterConnected = false;
  if (sourceSocket.connected) sourceSocket.Close();
  sourceConnected = false;
  StopProtocolFile();
  RestoreTerminal();
  WaitForRecords(start);
}
