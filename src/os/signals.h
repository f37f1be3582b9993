// The interrupt seam: the only code that touches signal masks. Until
// StartInterruptThread runs, every signal keeps its default action.
#ifndef BRINDLEWAGONER_OS_SIGNALS_H_
#define BRINDLEWAGONER_OS_SIGNALS_H_

using InterruptHandler = void (*)(int signalNumber);

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread and starts
// one thread that waits for them and calls `handler` with the signal's number.
// Call from the main thread before any other thread exists. Later calls, and a
// null handler, install nothing.
void StartInterruptThread(InterruptHandler handler);

// Makes a write to a closed pipe fail instead of ending the process.
void IgnoreBrokenPipe();

#endif  // BRINDLEWAGONER_OS_SIGNALS_H_
