#include <pthread.h>
#include <signal.h>

#include <thread>

#include "os/signals.h"

namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

bool started = false;

}  // namespace

void StartInterruptThread(InterruptHandler handler) {
  if (handler == nullptr || started) return;
  started = true;
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([handler, set] {
    for (;;) {
      int signalNumber = 0;
      if (sigwait(&set, &signalNumber) == 0) handler(signalNumber);
    }
  }).detach();
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }
