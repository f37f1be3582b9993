// The command line, the source of every setting but a password that the
// service's credential gives. ParseCommandLine either fills a complete,
// validated RunConfig or shows the help screen or the error and says how the
// program ends; the caller waits for one byte and ends it.
#ifndef BRINDLEWAGONER_CONFIG_COMMAND_LINE_H_
#define BRINDLEWAGONER_CONFIG_COMMAND_LINE_H_

#include <string>

#include "os/process.h"
#include "os/run_config.h"

class Console;

// What the command line asks for, when the core decides it.
enum class CommandLineResult {
  kRun,          // *config is complete and valid
  kNoArguments,  // show the error line, the help screen, wait
  kHelp,         // show the help screen, wait
  kError,        // the error *err
};

// The parsing core: the dispatch on the argument count and the five option
// passes, without ending the process. With kRun, *config and *protocolEnabled
// are filled. argv[0] is the program name.
CommandLineResult ParseCommandLineCore(int argc, const char* const* argv, RunConfig* config,
                                       bool* protocolEnabled, std::string* err);

// The core plus the ends: true with a complete configuration; false once the
// help screen or the error's lines, up to the prompt, are out, with `*end`
// set (the help screen: status 0; a value that a later run may pass, see
// LaterRunMayPass: kExitMayRecover; any other error: kExitBadConfiguration). First wipes the
// password from every "-c" value of `argv` and from the process's environment (the core reads a
// copy), so that the process's argument vector never shows it while a name is resolved, while the
// program waits for Return, or later. When the command line gives no password, the credential of
// config/credentials.h supplies it if the service manager loaded one; a credential that cannot be
// read ends the program with its error.
bool ParseCommandLine(Console& console, int argc, char** argv, RunConfig* config,
                      bool* protocolEnabled, ProgramEnd* end);

// Overwrites with NUL bytes everything after the third colon of the value of
// every "-c" at an odd position, in place.
void WipeCasterPasswords(int argc, char** argv);

// Overwrites with NUL bytes the copies in `env` (NAME=value entries, ended by
// a null pointer) of a password that a "-c" value of `argv` holds: a value
// equal to that "-c" value loses what follows its third colon, and a value
// equal to the password alone is wiped whole. A service passes its
// environment file's values on this way. Runs before WipeCasterPasswords.
void WipeEnvironmentPasswords(int argc, char** argv, char** env);

// The text of the no-argument path before the wait: an empty line, the error
// line, a blank line and the help screen.
void ShowNoArgumentsError(Console& console, const char* programName);

// Writes the help screen, starting with `programName` and "\tHELP :".
void ShowHelp(Console& console, const char* programName);

#endif  // BRINDLEWAGONER_CONFIG_COMMAND_LINE_H_
