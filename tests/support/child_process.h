// The real binary as a child process for tests: its standard input, output
// and error are pipes that the test writes and reads (standard input may be
// /dev/null instead, and standard output may be handed chunk by chunk to a
// callback rather than kept). Every wait has a deadline. The destructor kills
// a child that is still running and reaps it.
#ifndef BRINDLEWAGONER_TESTS_CHILD_PROCESS_H_
#define BRINDLEWAGONER_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Paths of the binaries under test, set by the build.
std::string BinaryPath();           // brindlewagoner
std::string FastClockBinaryPath();  // brindlewagoner_fastclock (clock 100 times faster)
constexpr double kFastClockScale = 100.0;

class ChildProcess {
 public:
  struct Options {
    // Argument 0; the binary's path when empty.
    std::string argv0;
    // "NAME=value" entries that replace any NAME in the inherited environment.
    std::vector<std::string> environment;
    // Standard input from /dev/null instead of a pipe (SendInput then does
    // nothing).
    bool stdinFromNull = false;
    // Of descriptors 0, 1 and 2, those the child starts with closed (as a
    // shell's "<&-", ">&-", "2>&-"). The test then sees the end of a closed
    // output at once, and its input goes nowhere.
    std::vector<int> closedStandardDescriptors;
    // Signals the child starts with ignored (as nohup ignores SIGHUP, and a
    // shell SIGINT and SIGQUIT for a background job); all others have their
    // default action.
    std::vector<int> ignoredSignals;
    // Called on the reader thread with every chunk of standard output, as it
    // arrives, with no lock of this object held.
    std::function<void(const char*, std::size_t)> onStdout;
    // Called once on the reader thread when it stops reading.
    std::function<void()> onReaderDone;
    // Whether standard output is kept for Output and WaitForOutput.
    bool keepStdout = true;
    // Once standard error holds this many bytes, later chunks are dropped; 0
    // keeps all.
    std::size_t errorCapBytes = 0;
  };

  // Starts `binary` with `args` (the arguments after argument 0). Argument 0
  // is `argv0`, or the binary's path when empty. A `binary` without a slash is
  // looked up in PATH. The child inherits no descriptor but its standard
  // input, output and error (less the closed ones of the options), an empty
  // signal mask and default signal actions (less the ignored ones of the
  // options).
  // A child that cannot be started ends at once with exit code 127.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::string& argv0 = "");
  // The same, as `options` say.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds `needle` (from its start); false at the
  // deadline, and always when standard output is not kept. A reader thread
  // empties both pipes all the time, so a child that writes a lot never blocks
  // on them.
  bool WaitForOutput(const std::string& needle, double timeoutSeconds);
  // Standard output and error so far.
  std::string Output();
  std::string ErrorOutput();

  // Waits until standard error holds `needle`; false at the deadline.
  bool WaitForErrorOutput(const std::string& needle, double timeoutSeconds);

  // Writes `bytes` to standard input; lost silently once the child has closed
  // it (SIGPIPE is ignored in the test process).
  void SendInput(const std::string& bytes);
  void CloseInput();
  // Sends `signalNumber` to the child (by its pid); nothing once it was reaped.
  void Signal(int signalNumber);

  // Waits for the end of the child: true with `*exitCode` its exit status (or
  // 128 + the signal that ended it); false at the deadline.
  bool WaitForExit(double timeoutSeconds, int* exitCode);
  // Whether the child is still running.
  bool Running();

 private:
  // Waits up to `timeoutSeconds` for more output on either pipe.
  void Drain(double timeoutSeconds);
  void ReadLoop();
  bool WaitForText(const std::string* text, const std::string& needle, double timeoutSeconds);
  bool Reap(bool block);

  Options options_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::mutex mutex_;  // guards out_, err_, readerDone_
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool readerDone_ = false;
  std::atomic<bool> stopReader_{false};
  std::thread reader_;
  bool exited_ = false;
  int exitCode_ = 0;
};

// Polls `condition` every few milliseconds until it holds or the deadline
// passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, double timeoutSeconds);

// Runs a tool (`binary` found on the path) with `args` and standard input
// from /dev/null to its end; its exit code, or -1 when it has not ended
// within `timeoutSeconds`. `*output` gets what it wrote on both outputs.
int RunToEnd(const std::string& binary, const std::vector<std::string>& args, double timeoutSeconds,
             std::string* output = nullptr);

#endif  // BRINDLEWAGONER_TESTS_CHILD_PROCESS_H_
