// The end of the program: the steps that close everything before the process
// ends, on the interrupt path and on every other.
#ifndef BRINDLEWAGONER_RELAY_SHUTDOWN_H_
#define BRINDLEWAGONER_RELAY_SHUTDOWN_H_

class Console;

// The interrupt handler, run on the interrupt thread for SIGINT, SIGQUIT,
// SIGHUP and SIGTERM: "program terminated by user" in the protocol file and
// the file closed, both links shut down (their descriptors stay until the
// process is gone), the console's last output, exit status 0.
[[noreturn]] void OnInterruptSignal(Console& console, int signalNumber);

// The shutdown steps of the interrupt, as a plain function (the process is not
// ended here): the record queued as the last, the links shut down at once,
// the console's last output, then the records not yet written waited for
// within what is left of the end's bound. The main thread may still run
// meanwhile: what it writes on the console or in the file after these steps
// is dropped.
void InterruptShutdownSteps(Console& console);

// The steps of every other end: the caster link closed, then the source link,
// the protocol file closed, the console's last output, then what is left of
// the end's bound for the records not yet written.
void ExitShutdownSteps(Console& console);

#endif  // BRINDLEWAGONER_RELAY_SHUTDOWN_H_
