#include "relay/program.h"

#include "config/command_line.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "os/signals.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "output/screen_layout.h"
#include "relay/interrupt.h"
#include "relay/process_state.h"
#include "relay/relay.h"

void RunProgram(int argc, char** argv) {
  // A reader of standard output that goes away, or a terminal that stops
  // background output, must not end or stop the relay.
  IgnoreOutputSignals();
  SetExitSteps(ExitShutdownSteps);

  ParseCommandLine(argc, argv, &runConfig, &protocolEnabled);
  ClearScreen();
  ShowConfiguration(runConfig, protocolEnabled);
  if (protocolEnabled) WriteProtocolHeader(runConfig);
  ShowStartTime(runConfig);

  // The second call makes the start of the status row the start of the
  // status area.
  PrepareConsoleAndInterrupts(OnInterruptSignal);
  SetCursor(kStatusColumn, kStatusRow);
  PrepareConsoleAndInterrupts(OnInterruptSignal);
  // Up before the first connection, so that a caster down at boot does not
  // hold the service's start.
  NotifyReady();

  RunRelay(runConfig);
}
