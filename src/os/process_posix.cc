#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "os/process.h"

namespace {
FinalSteps exitSteps = nullptr;
std::mutex exitLock;
}  // namespace

void ReadOneByte() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

void SetExitSteps(FinalSteps steps) { exitSteps = steps; }

void EndProcess(FinalSteps steps) {
  exitLock.lock();  // Never released: the process ends while holding it.
  if (steps != nullptr) steps();
  ::_exit(0);
}

void ExitProcess() { EndProcess(exitSteps); }
