#include "relay/shutdown.h"

#include "os/failed_runs.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "relay/process_state.h"

namespace {

// The records not yet written, once the links are closed and the console has
// had its last output: the end waits for all of them. A thread stuck in a
// write (a frozen file system) keeps the process from ending anyway, so the
// end comes after the thaw, with every record in the file and its own last.
void WaitForRecords() {
  while (!WaitForProtocolFile(kProtocolEndSeconds)) {
  }
}

}  // namespace

void OnInterruptSignal(Console& console, int /*signalNumber*/) {
  // Under the exit lock, so the flag is only ever seen set by a process that
  // is about to end.
  EndProcessAfter([&console] {
    interruptUnderWay = true;
    InterruptShutdownSteps(console);
  });
}

void InterruptShutdownSteps(Console& console) {
  // Record and close in one step: no record of the main thread, which may
  // react to the links closed below, can follow ours. Returns at once, so the
  // links go down even while the file system holds a write.
  if (protocolEnabled) LogEventAndClose("program terminated by user");
  // The main thread may be in a call on either link: shut them down rather
  // than release their descriptors under it. The process end closes them.
  sourceLink.load()->ShutDown();
  casterSocket.ShutDown();
  console.EndOnInterrupt();
  // A person ended the station: its next run starts without waiting.
  ForgetFailedRuns();
  NotifyFinalStatus("ended by the user: program terminated by user");
  if (protocolEnabled) WaitForRecords();
}

void ExitShutdownSteps(Console& console) {
  if (casterSocket.connected) casterSocket.Close();
  sourceLink.load()->Close();
  StopProtocolFile();
  console.RestoreTerminal();
  WaitForRecords();
}
