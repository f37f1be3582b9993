#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "os/process.h"

namespace {
FinalSteps exitSteps = nullptr;
std::mutex exitLock;
}  // namespace

void HoldStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) continue;  // Nothing else to hold it with.
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void ReadOneByte() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

void SetExitSteps(FinalSteps steps) {
  exitSteps = steps;
}

void EndProcess(FinalSteps steps) {
  exitLock.lock();  // Never released: the process ends while holding it.
  if (steps != nullptr) steps();
  ::_exit(0);
}

void ExitProcess() {
  EndProcess(exitSteps);
}

void EndProcessBySignal(int signalNumber, FinalSteps steps) {
  exitLock.lock();  // Never released, as above.
  if (steps != nullptr) steps();
  ::signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);  // not reached: the default action ends the process
}
