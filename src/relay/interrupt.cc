#include "relay/interrupt.h"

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

}  // namespace

void OnConsoleInterrupt(int /*signalNumber*/) {
  EndProcess(MarkedInterruptSteps);
}

void InterruptShutdownSteps() {
  // Record and close in one locked step: no record of the main thread, which
  // may react to the links closed below, can follow ours or tear it.
  if (protocolEnabled) LogEventAndClose("program terminated by user");
  // The main thread may be in a call on either link: shut them down rather
  // than release their descriptors under it. The process end closes them.
  sourceSocket.ShutDown();
  sourceConnected = false;
  casterSocket.ShutDown();
  casterConnected = false;
  EndConsoleOnInterrupt();
}

void ExitShutdownSteps() {
  if (casterSocket.connected) casterSocket.Close();
  casterConnected = false;
  if (sourceSocket.connected) sourceSocket.Close();
  sourceConnected = false;
  CloseProtocolFile();
  RestoreTerminal();
}
