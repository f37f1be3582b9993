// The interrupt seam: the only code that touches signal masks. Until
// BlockInterruptSignals runs, every signal keeps the action it was started
// with.
#ifndef BRINDLEWAGONER_OS_SIGNALS_H_
#define BRINDLEWAGONER_OS_SIGNALS_H_

using InterruptHandler = void (*)(int signalNumber);

// Blocks, in the calling thread, SIGINT, SIGQUIT, SIGHUP and SIGTERM (the
// interrupts), the signals whose default action ends the process without a
// fault (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU,
// SIGPWR) and SIGWINCH; of the interrupts and the ending signals only
// those that were not ignored when the program started (as nohup and a shell's
// background job leave them): those stay ignored. Call from the main thread
// before any thread but the console's writers exists; they block every signal
// themselves.
void BlockInterruptSignals();

// Starts one thread that waits for the blocked signals: an interrupt calls
// `onInterrupt`, one of the ending signals `onEndingSignal`, with the signal's
// number; SIGWINCH is noted for TakeWindowChange. The first call with both
// handlers starts it; later calls install nothing.
void StartInterruptThread(InterruptHandler onInterrupt, InterruptHandler onEndingSignal);

// True once after the terminal's size has changed.
bool TakeWindowChange();

// Makes a write to a closed pipe fail instead of ending the process, a write
// to the terminal from a background process go on instead of stopping it,
// and a write past the file size limit fail with EFBIG instead of ending the
// process (SIGXFSZ).
void IgnoreOutputSignals();

#endif  // BRINDLEWAGONER_OS_SIGNALS_H_
