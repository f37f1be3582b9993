// Small helpers for the end-to-end tests: files, the /proc view of a running
// process, free ports and a temporary directory. None of them throws; a
// failure shows as an empty or negative result.
#ifndef BRINDLEWAGONER_TESTS_E2E_UTIL_H_
#define BRINDLEWAGONER_TESTS_E2E_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

// How much looser the time bounds of a test are in a sanitizer build, where
// the binary under test runs slower.
// The relay's exit statuses after an error: one a later run may mend, one
// that every run meets again.
constexpr int kStatusMayRecover = 1;
constexpr int kStatusBadConfiguration = 2;

#ifdef BRINDLEWAGONER_SANITIZED
constexpr double kTimeBoundFactor = 3.0;
#else
constexpr double kTimeBoundFactor = 1.0;
#endif

// The whole content of the file at `path`; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);
// The same, empty when the file cannot be read.
std::string ReadWholeFile(const std::string& path);

// Number of open descriptors of process `pid` (entries of /proc/PID/fd); -1
// when the process is gone or cannot be inspected.
int CountOpenFds(pid_t pid);

// /proc/PID/cmdline as stored: the arguments, each followed by a 0 byte.
// Empty when the process is gone.
std::string ReadCmdline(pid_t pid);
// The same split at the 0 bytes.
std::vector<std::string> ReadCmdlineArgs(pid_t pid);

// The state letter of process `pid` from /proc/PID/stat ('R', 'S', 'T' for
// stopped, ...); 0 when the process is gone.
char ProcessState(pid_t pid);

// Whether the main thread of process `pid` is blocked in system call `number`
// (and, when given, with `firstArgument` as /proc shows it, such as "0x0"),
// from /proc/PID/syscall.
bool InSystemCall(pid_t pid, long number, const char* firstArgument = nullptr);
// Whether the main thread of `pid` waits to send: in a send, or in the wait
// for room of a link that does not block.
bool WaitsToSend(pid_t pid);

// The direct children of process `pid`, from /proc/PID/task/*/children.
std::vector<pid_t> ChildPids(pid_t pid);

// The number in the environment variable `name`, or `fallback` when it is
// unset or empty (a test's seed or size, given to replay or to scale a run).
long long EnvNumber(const char* name, long long fallback);

// Opens `path` for writing (created when missing) and takes the lock that a
// running relay holds on its protocol file: a write lock of the open file
// description on the whole file. The descriptor (closing it releases the
// lock), or -1.
int HoldAsAnotherRun(const std::string& path);

// A TCP port on 127.0.0.1 that refuses connections: bound by a socket of this
// process that never listens and stays open until the process ends, so no
// other program or test can take the port meanwhile.
int UnusedPort();

// What a pipe on the relay's standard output gets where the status area is
// blanked: four lines of nine tabs and two blanks.
extern const char kBlankedStatusArea[];

// "127.0.0.1:PORT", as the relay's -q and -c take it.
std::string LoopbackAddress(int port);

// `text` quoted for /bin/sh.
std::string ShellQuoted(const std::string& text);

// Starts `binary` with `args` (after argument 0, the binary's path) and only
// `environment` ("NAME=value"), standard output on `stdoutFd`, standard input
// and error on /dev/null. The pid, or -1.
pid_t SpawnWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, int stdoutFd);

// A fresh directory under $TMPDIR (or /tmp), removed with its content by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`; nothing is created.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

#endif  // BRINDLEWAGONER_TESTS_E2E_UTIL_H_
