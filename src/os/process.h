// The end of the process. Every path that ends the program (a fatal error, a
// connection procedure that gives up, the interrupt, an ending signal) goes
// through EndProcessAfter or EndProcessBySignal: the first caller runs its final
// steps and ends the process; any other caller, on another thread, waits
// there until the process is gone. Also the start of the process: the
// standard descriptors held open.
#ifndef BRINDLEWAGONER_OS_PROCESS_H_
#define BRINDLEWAGONER_OS_PROCESS_H_

#include <functional>
#include <string>

using FinalSteps = std::function<void()>;

// Exit statuses. A user's end (an interrupt, the help screen) is 0; an error
// end is not, so a service manager, a script or a test can tell the two apart.
constexpr int kExitUserEnd = 0;
// An end that a later run may not meet: the attempts ran out, the caster
// refused every login, the protocol file was held, a host name did not
// resolve.
constexpr int kExitMayRecover = 1;
// An end that every run meets again until a person mends it: a command line
// or a password credential that is wrong.
constexpr int kExitBadConfiguration = 2;

// How the program ends: its exit status, and the text of the service's last
// status line.
struct ProgramEnd {
  int status = kExitUserEnd;
  std::string text;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// socket or file opened later takes one of them and receives console text.
// The first step of the program, before anything else is opened.
void HoldStandardDescriptors();

// Moves the process's own arguments together over the NUL bytes that a wipe
// left at their ends, and ends the argument area after the last one, so that
// /proc/PID/cmdline, ps and a service manager show the arguments as they are
// now and nothing of what was wiped, not even how long it was. `argv` then
// points at the moved arguments. Changes nothing where the kernel does not
// let the area be shrunk (PR_SET_MM_MAP needs checkpoint/restore support and
// may be filtered), or where `argv` is not the area the kernel made.
void CloseArgumentGaps(int argc, char** argv);

// Reads one byte from standard input; end of input or an error also ends the
// wait.
void ReadOneByte();

// Takes the process's exit lock, runs `steps` (may be empty), then ends the
// process with `status` without running static destructors.
[[noreturn]] void EndProcessAfter(FinalSteps steps, int status = kExitUserEnd);

// Takes the exit lock, runs `steps` (may be empty), then ends the process by
// `signalNumber` with its default action, so its parent sees that signal.
[[noreturn]] void EndProcessBySignal(int signalNumber, FinalSteps steps);

#endif  // BRINDLEWAGONER_OS_PROCESS_H_
