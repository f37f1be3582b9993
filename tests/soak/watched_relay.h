// The relay under soak as a child process whose standard output is watched,
// not kept: a reader thread counts the status texts that mark the relay's
// phases and the indicator steps since the latest of them, and keeps only a
// short tail for diagnostics. Standard input is /dev/null, so an unexpected
// wait for Return ends the child at once. Every wait has a deadline; the
// destructor kills a child that still runs and reaps it.
#ifndef BRINDLEWAGONER_TESTS_SOAK_WATCHED_RELAY_H_
#define BRINDLEWAGONER_TESTS_SOAK_WATCHED_RELAY_H_

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  ~WatchedRelay();
  WatchedRelay(const WatchedRelay&) = delete;
  WatchedRelay& operator=(const WatchedRelay&) = delete;

  pid_t pid() const { return pid_; }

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
  void ReadLoop();
  void Scan(const char* data, size_t n);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  Marks marks_;
  std::vector<int> casterAtSourceMark_;
  std::string carry_;  // the end of the output, for texts split across reads
  std::string tail_;
  std::string err_;
  bool readerDone_ = false;
  bool exited_ = false;
  int exitCode_ = 0;
  std::thread reader_;
};

#endif  // BRINDLEWAGONER_TESTS_SOAK_WATCHED_RELAY_H_
