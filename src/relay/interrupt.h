// The end of the program: the steps that close everything before the process
// ends, on the interrupt path and on every other.
#ifndef BRINDLEWAGONER_RELAY_INTERRUPT_H_
#define BRINDLEWAGONER_RELAY_INTERRUPT_H_

// The interrupt handler, run on the interrupt thread for SIGINT, SIGQUIT,
// SIGHUP and SIGTERM: "program terminated by user" in the protocol file, both
// links closed, the file closed, the cursor shown again, exit status 0.
[[noreturn]] void OnConsoleInterrupt(int signalNumber);

// The shutdown steps of the interrupt, as a plain function (the process is not
// ended here).
void InterruptShutdownSteps();

// The steps of every other end: the caster link closed, then the source link,
// the protocol file closed, the cursor shown again.
void ExitShutdownSteps();

#endif  // BRINDLEWAGONER_RELAY_INTERRUPT_H_
