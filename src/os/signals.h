// The signal seam: the signals the program takes over, and the one thread
// that waits for them. Until BlockWaitedSignals runs, every signal keeps the
// action it was started with. Signal masks are touched here only, and where
// EndProcessBySignal unblocks the signal it ends the process by
// (os/process_posix.cc).
#ifndef BRINDLEWAGONER_OS_SIGNALS_H_
#define BRINDLEWAGONER_OS_SIGNALS_H_

#include <functional>
#include <thread>

// A handler of the interrupt thread, called with the signal's number.
using SignalHandler = std::function<void(int signalNumber)>;

// Blocks, in the calling thread, the signals the interrupt thread waits for:
// SIGINT, SIGQUIT, SIGHUP and SIGTERM (the interrupts), the signals whose
// default action ends the process without a fault (SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGPWR) and SIGWINCH; of the interrupts
// and the ending signals only those that were not ignored when the program
// started (as nohup and a shell's background job leave them): those stay
// ignored. Call from the main thread before any thread but the console's
// writers exists; they block every signal themselves.
void BlockWaitedSignals();

// Starts one thread that waits for the blocked signals: an interrupt calls
// `onInterrupt`, one of the ending signals `onEndingSignal`, with the signal's
// number; SIGWINCH is noted for TakeWindowChange. The first call with both
// handlers starts it; later calls install nothing.
void StartInterruptThread(SignalHandler onInterrupt, SignalHandler onEndingSignal);

// A writer's thread running `body`: it takes no signal meant for the process
// (those go to the interrupt thread) but SIGXFSZ, which the program ignores,
// so that a write past the size limit leaves nothing pending. Throws
// std::system_error when no thread can be had.
std::thread StartWriterThread(std::function<void()> body);

// True once after the terminal's size has changed.
bool TakeWindowChange();

// Makes a write to a closed pipe fail instead of ending the process, a write
// to the terminal from a background process go on instead of stopping it,
// and a write past the file size limit fail with EFBIG instead of ending the
// process (SIGXFSZ).
void IgnoreOutputSignals();

#endif  // BRINDLEWAGONER_OS_SIGNALS_H_
