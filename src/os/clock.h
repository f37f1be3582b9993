// The clock seam: every reading of the time and every pause that the program
// decides by goes through the one installed Clock, which only keeps time (the
// pause that releases held console text and feeds the watchdog is
// Console::Pause, in output/console.h). The program entry installs the real clock; tests install
// a fake whose sleep advances its time at once, so long waits of the design
// run in microseconds. Below the seam, the writer threads and the connect
// read the system's monotonic clock for their own bounds: the console's end
// and retry pause (os/console_sink_posix.cc, os/output_queue_posix.cc), the
// record writer's hand-off and end waits (os/record_file_posix.cc), and the
// connect deadline (os/socket_ops_posix.cc, scaled as the clock is in
// test-only builds).
#ifndef BRINDLEWAGONER_OS_CLOCK_H_
#define BRINDLEWAGONER_OS_CLOCK_H_

#include <ctime>
#include <memory>

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary fixed origin, from a monotonic clock.
  virtual double NowSeconds() = 0;
  // Pauses for `ms` whole milliseconds.
  virtual void SleepMs(int ms) = 0;
  // The calendar time, for timestamps.
  virtual std::time_t CalendarNow() = 0;
};

// The real clock. A `timeScale` above 1 makes it run that many times faster
// (test-only builds); the shipped binary passes 1.
std::unique_ptr<Clock> MakeRealClock(double timeScale);

// The installed clock. InstallClock does not take ownership: `clock` must stay
// alive while installed. Until something is installed, a real clock is used.
void InstallClock(Clock* clock);
Clock& TheClock();

inline double NowSeconds() {
  return TheClock().NowSeconds();
}

#endif  // BRINDLEWAGONER_OS_CLOCK_H_
