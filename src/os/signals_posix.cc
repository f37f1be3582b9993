#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "os/signals.h"

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kEndingSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGXCPU, SIGPWR};

bool IgnoredAtStart(int signalNumber) {
  struct sigaction action;
  return ::sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// The signals taken over: a signal the caller had ignored when the program
// started (nohup's SIGHUP, a background job's SIGINT and SIGQUIT) stays
// ignored, so it is neither blocked nor waited for. Decided once, before the
// first block, while every disposition is still the inherited one.
sigset_t WaitedSignals() {
  static const sigset_t waited = [] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kInterrupts) {
      if (!IgnoredAtStart(s)) sigaddset(&set, s);
    }
    for (int s : kEndingSignals) {
      if (!IgnoredAtStart(s)) sigaddset(&set, s);
    }
    sigaddset(&set, SIGWINCH);
    return set;
  }();
  return waited;
}

bool IsInterrupt(int signalNumber) {
  for (int s : kInterrupts) {
    if (s == signalNumber) return true;
  }
  return false;
}

bool started = false;
std::atomic<bool> windowChanged{false};

}  // namespace

void BlockWaitedSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::thread StartWriterThread(std::function<void()> body) {
  // The new thread inherits the mask it is started with.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigdelset(&all, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

void StartInterruptThread(SignalHandler onInterrupt, SignalHandler onEndingSignal) {
  if (!onInterrupt || !onEndingSignal || started) return;
  started = true;
  sigset_t set = WaitedSignals();
  std::thread([onInterrupt = std::move(onInterrupt), onEndingSignal = std::move(onEndingSignal),
               set] {
    for (;;) {
      int signalNumber = 0;
      if (sigwait(&set, &signalNumber) != 0) continue;
      if (signalNumber == SIGWINCH) {
        windowChanged = true;
      } else if (IsInterrupt(signalNumber)) {
        onInterrupt(signalNumber);
      } else {
        onEndingSignal(signalNumber);
      }
    }
  }).detach();
}

bool TakeWindowChange() {
  return windowChanged.exchange(false);
}

void IgnoreOutputSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTTOU, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}
