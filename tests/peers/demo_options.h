// Command-line options and signal handling shared by the two demo peers.
#ifndef BRINDLEWAGONER_TESTS_PEERS_DEMO_OPTIONS_H_
#define BRINDLEWAGONER_TESTS_PEERS_DEMO_OPTIONS_H_

#include <cstdio>
#include <map>
#include <string>

// Reads "--name value" pairs and lone "--flag"s into `options`; names must be
// among `known` (a flag maps to "1"). False with a message on stderr when an
// option is unknown or lacks its value.
bool ParseDemoOptions(int argc, char** argv, const std::map<std::string, bool>& knownTakesValue,
                      std::map<std::string, std::string>* options);

// The file named by "--record", created or emptied, or null when the option
// is absent or the file cannot be opened (with a message on stderr).
std::FILE* OpenDemoRecord(const std::map<std::string, std::string>& options);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// started after it, so WaitForStopSignal can take them.
void BlockStopSignals();
// Waits up to `ms` for one of the blocked stop signals; true when one came.
bool WaitForStopSignal(int ms);

#endif  // BRINDLEWAGONER_TESTS_PEERS_DEMO_OPTIONS_H_
