// The service manager seam: the readiness, the status line and the watchdog
// of systemd's notify protocol. One real implementation (a datagram to the
// socket that NOTIFY_SOCKET names); tests install a fake that keeps a
// transcript. Without a service manager every call does nothing.
#ifndef BRINDLEWAGONER_OS_SERVICE_NOTIFY_H_
#define BRINDLEWAGONER_OS_SERVICE_NOTIFY_H_

#include <memory>
#include <string_view>

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Sends one message ("READY=1", "STATUS=...", "WATCHDOG=1"); never blocks,
  // and a manager that does not take it costs nothing.
  virtual void Send(std::string_view message) = 0;
  // The watchdog period the manager asks for, in seconds; 0 when none.
  virtual double WatchdogSeconds() = 0;
};

// The real notifier, from NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID as the
// process found them; one that sends nothing when NOTIFY_SOCKET is unset.
std::unique_ptr<ServiceNotifier> MakePosixServiceNotifier();

// The installed notifier; not owned. Until something is installed, nothing is
// sent and there is no watchdog.
void InstallServiceNotifier(ServiceNotifier* notifier);

// READY=1: the command line is accepted and the console is up.
void NotifyReady();

// STATUS=`text`, the line `systemctl status` shows; a text equal to the last
// one sent is not sent again.
void NotifyStatus(std::string_view text);

// The last STATUS=`text`, which the service manager keeps after the end: how
// the program ended. Any thread, once the process is ending; no NotifyStatus
// is sent after it.
void NotifyFinalStatus(std::string_view text);

// WATCHDOG=1 when a fifth of the period has passed since the last one
// (read through the clock seam); otherwise only a clock reading. Called at
// every poll and around every bounded wait of the main thread.
void FeedWatchdog();

// The longest piece, in milliseconds, that a pause may sleep from now on so
// that the next ping comes within a quarter of the period of the last; 0
// when there is no watchdog.
int WatchdogSliceMs();

#endif  // BRINDLEWAGONER_OS_SERVICE_NOTIFY_H_
