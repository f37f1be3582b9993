// The program entry, once main() has installed the real seams and built the
// console.
#ifndef BRINDLEWAGONER_RELAY_PROGRAM_H_
#define BRINDLEWAGONER_RELAY_PROGRAM_H_

class Console;

// Parses the command line, shows the configuration, starts the protocol file,
// prepares the console and runs the relay (after a pause when the station's
// runs before failed); ends the process, the one place that does, once one
// of them gives up: the last status line, the wait for one byte that the
// error's prompt asked for, and the exit status of os/process.h.
[[noreturn]] void RunProgram(Console& console, int argc, char** argv);

#endif  // BRINDLEWAGONER_RELAY_PROGRAM_H_
