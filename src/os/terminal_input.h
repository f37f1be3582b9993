// The terminal on standard input: while the status screen is up, a control
// character typed there (a Ctrl+C) is not echoed as "^C" over the screen.
#ifndef BRINDLEWAGONER_OS_TERMINAL_INPUT_H_
#define BRINDLEWAGONER_OS_TERMINAL_INPUT_H_

// Turns the echo of control characters off when standard input is a
// terminal; nothing otherwise. Main thread, once.
void QuietControlEcho();

// Puts back what QuietControlEcho changed, once; any thread, at the end.
void RestoreControlEcho();

#endif  // BRINDLEWAGONER_OS_TERMINAL_INPUT_H_
