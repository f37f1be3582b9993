// The program entry, once main() has installed the real seams.
#ifndef BRINDLEWAGONER_RELAY_PROGRAM_H_
#define BRINDLEWAGONER_RELAY_PROGRAM_H_

// Parses the command line, shows the configuration, starts the protocol file,
// prepares the console and runs the relay. Never returns.
[[noreturn]] void RunProgram(int argc, char** argv);

#endif  // BRINDLEWAGONER_RELAY_PROGRAM_H_
