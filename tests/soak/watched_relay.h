// The relay under soak as a child process (a ChildProcess) whose standard
// output is watched, not kept: its reader thread counts the status texts that
// mark the relay's phases and the indicator steps since the latest of them,
// and keeps only a short tail for diagnostics. Standard input is /dev/null, so
// an unexpected wait for Return ends the child at once. Every wait has a
// deadline; the destructor kills a child that still runs and reaps it.
#ifndef BRINDLEWAGONER_TESTS_SOAK_WATCHED_RELAY_H_
#define BRINDLEWAGONER_TESTS_SOAK_WATCHED_RELAY_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"

class WatchedRelay {
 public:
  // What the standard output has shown so far.
  struct Marks {
    int sourceConnects = 0;  // "connect to source ..." lines
    int casterConnects = 0;  // "connect to caster ..." lines
    int stepsSinceMark = 0;  // indicator characters since the latest of these
  };

  // Starts `binary` with `args`, in the C locale (an ASCII indicator).
  WatchedRelay(const std::string& binary, const std::vector<std::string>& args);
  ~WatchedRelay() = default;
  WatchedRelay(const WatchedRelay&) = delete;
  WatchedRelay& operator=(const WatchedRelay&) = delete;

  pid_t pid() const { return child_.pid(); }

  Marks marks();
  // The caster lines shown before source line `n` (counted from 1) appeared;
  // -1 while it has not.
  int CasterConnectsBeforeSourceMark(int n);
  // Waits until `condition` holds for the marks; false at the deadline or
  // once the child has ended.
  bool WaitForMarks(const std::function<bool(const Marks&)>& condition, double timeoutSeconds);
  bool Running();

  // Sends `signalNumber` and waits for the end: true with the exit status (or
  // 128 + the signal that ended it).
  bool StopWith(int signalNumber, double timeoutSeconds, int* exitCode);

  // The last few KiB of standard output, and standard error (capped).
  std::string OutputTail();
  std::string ErrorOutput();

 private:
  // Called on the child's reader thread with each chunk of standard output.
  void Scan(const char* data, std::size_t n);
  void ReaderDone();

  std::mutex mutex_;  // guards everything below but child_
  std::condition_variable changed_;
  Marks marks_;
  std::vector<int> casterAtSourceMark_;
  std::string carry_;  // the end of the output, for texts split across reads
  std::string tail_;
  bool readerDone_ = false;
  // Last, so that it is destroyed (its reader thread joined) first.
  ChildProcess child_;
};

#endif  // BRINDLEWAGONER_TESTS_SOAK_WATCHED_RELAY_H_
