// The real binary as a child process for end-to-end tests: its standard input,
// output and error are pipes that the test writes and reads. Every wait has a
// deadline. The destructor kills a child that is still running and reaps it.
#ifndef BRINDLEWAGONER_TESTS_CHILD_PROCESS_H_
#define BRINDLEWAGONER_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Paths of the binaries under test, set by the build.
std::string BinaryPath();          // brindlewagoner
std::string FastClockBinaryPath();  // brindlewagoner_fastclock (clock 100 times faster)
constexpr double kFastClockScale = 100.0;

class ChildProcess {
 public:
  // Starts `binary` with `args` (the arguments after argument 0). Argument 0
  // is `argv0`, or the binary's path when empty. A `binary` without a slash is
  // looked up in PATH. The child inherits no descriptor but the three pipes,
  // an empty signal mask and default signal actions. A child that cannot be
  // started ends at once with exit code 127.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::string& argv0 = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds `needle` (from its start); false at the
  // deadline. A reader thread empties both pipes all the time, so a child that
  // writes a lot never blocks on them.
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

#endif  // BRINDLEWAGONER_TESTS_CHILD_PROCESS_H_
