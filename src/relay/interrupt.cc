#include "relay/interrupt.h"

#include <algorithm>
#include <chrono>

#include "os/process.h"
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
// it go). Real time, as the writer's waits are: the clock seam runs faster
// in test-only builds.
using EndStart = std::chrono::steady_clock::time_point;

void WaitForRecords(EndStart start) {
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  WaitForProtocolFile(std::max(0.0, kProtocolEndSeconds - spent.count()));
}

}  // namespace

void OnInterruptSignal(int /*signalNumber*/) {
  EndProcessAfter(MarkedInterruptSteps);
}

void InterruptShutdownSteps() {
  const EndStart start = std::chrono::steady_clock::now();
  // Record and close in one step: no record of the main thread, which may
  // react to the links closed below, can follow ours. Returns at once, so the
  // links go down even while the file system holds a write.
  if (protocolEnabled) LogEventAndClose("program terminated by user");
  // The main thread may be in a call on either link: shut them down rather
  // than release their descriptors under it. The process end closes them.
  sourceSocket.ShutDown();
  casterSocket.ShutDown();
  EndConsoleOnInterrupt();
  if (protocolEnabled) WaitForRecords(start);
}

void ExitShutdownSteps() {
  const EndStart start = std::chrono::steady_clock::now();
  if (casterSocket.connected) casterSocket.Close();
  if (sourceSocket.connected) sourceSocket.Close();
  StopProtocolFile();
  RestoreTerminal();
  WaitForRecords(start);
}
