// Readings of a running process for the benchmark:
//   bench_probe idle PID SECONDS   CPU time and context switches (all threads)
//                                  over a window, per second
//   bench_probe memory PID         peak and current resident memory
// Prints key=value lines.
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "proc_stats.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "idle") == 0) {
    const pid_t pid = static_cast<pid_t>(std::atol(argv[2]));
    const double seconds = std::atof(argv[3]);
    if (seconds <= 0 || seconds > 300) return 2;
    const ProcSample a = SampleProcess(pid);
    const uint64_t t0 = MonotonicNs();
    timespec pause{static_cast<time_t>(seconds),
                   static_cast<long>((seconds - (long)seconds) * 1e9)};
    nanosleep(&pause, nullptr);
    const ProcSample b = SampleProcess(pid);
    const double elapsed = static_cast<double>(MonotonicNs() - t0) * 1e-9;
    if (!a.ok || !b.ok) {
      std::printf("ok=0\n");
      return 1;
    }
    std::printf("ok=1\nwindow_s=%.3f\nthreads=%d\n", elapsed, b.threads);
    std::printf("switches=%llu\n", static_cast<unsigned long long>(b.switches - a.switches));
    std::printf("wakeups_per_s=%.3f\n", static_cast<double>(b.switches - a.switches) / elapsed);
    std::printf("cpu_stat_pct=%.4f\n", (b.cpuSeconds - a.cpuSeconds) / elapsed * 100.0);
    std::printf("cpu_sched_pct=%.4f\n", (b.schedSeconds - a.schedSeconds) / elapsed * 100.0);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "memory") == 0) {
    const pid_t pid = static_cast<pid_t>(std::atol(argv[2]));
    std::printf("vmhwm_kb=%ld\nvmrss_kb=%ld\n", PeakResidentKb(pid), ResidentKb(pid));
    return 0;
  }
  std::fprintf(stderr, "usage: bench_probe idle PID SECONDS | bench_probe memory PID\n");
  return 2;
}
