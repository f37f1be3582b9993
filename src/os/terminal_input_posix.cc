#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "os/terminal_input.h"

namespace {

termios saved;
std::atomic<bool> changed{false};

}  // namespace

void QuietControlEcho() {
  if (changed || ::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  if ((saved.c_lflag & ECHOCTL) == 0) return;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) changed = true;
}

void RestoreControlEcho() {
  if (changed.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}
