// Readings of another process from /proc: CPU time, context switches and
// memory.
#ifndef BRINDLEWAGONER_BENCH_PROC_STATS_H_
#define BRINDLEWAGONER_BENCH_PROC_STATS_H_

#include <sys/types.h>

#include <cstdint>

struct ProcSample {
  bool ok = false;
  double cpuSeconds = 0;    // utime + stime of the whole process (/proc/PID/stat)
  double schedSeconds = 0;  // time on a CPU, summed over the threads (schedstat)
  uint64_t switches = 0;    // voluntary + nonvoluntary, summed over the threads
  int threads = 0;
};

ProcSample SampleProcess(pid_t pid);

// VmHWM and VmRSS in kB from /proc/PID/status; -1 when unreadable.
long PeakResidentKb(pid_t pid);
long ResidentKb(pid_t pid);

#endif  // BRINDLEWAGONER_BENCH_PROC_STATS_H_
