#include <fcntl.h>
#include <linux/prctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/process.h"

namespace {
std::mutex exitLock;
}  // namespace

void HoldStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: those below it are held.
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) continue;  // Nothing else to hold it with.
    if (null != fd && ::dup2(null, fd) == fd) ::close(null);
  }
}

namespace {

// The process's memory map as the kernel holds it, from /proc/self/stat (the
// fields after the command name, which may hold blanks and parentheses).
bool ReadMemoryMap(prctl_mm_map* map) {
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[2048];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  unsigned long long fields[53] = {};
  ++p;  // field 3, the state, follows
  for (int field = 3; field < 53 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    fields[field] = std::strtoull(p, &end, 10);
    if (end == p) {
      if (field != 3) return false;
      ++p;  // the state is a letter
      continue;
    }
    p = end;
  }
  std::memset(map, 0, sizeof *map);
  map->start_code = fields[26];
  map->end_code = fields[27];
  map->start_stack = fields[28];
  map->start_data = fields[45];
  map->end_data = fields[46];
  map->start_brk = fields[47];
  map->arg_start = fields[48];
  map->arg_end = fields[49];
  map->env_start = fields[50];
  map->env_end = fields[51];
  map->exe_fd = static_cast<__u32>(-1);  // keep /proc/self/exe
  return map->arg_start != 0 && map->arg_end > map->arg_start;
}

}  // namespace

void CloseArgumentGaps(int argc, char** argv) {
  prctl_mm_map map;
  if (argc <= 0 || argv == nullptr || !ReadMemoryMap(&map)) return;
  char* const start = reinterpret_cast<char*>(static_cast<std::uintptr_t>(map.arg_start));
  char* const end = reinterpret_cast<char*>(static_cast<std::uintptr_t>(map.arg_end));
  // The kernel's layout: the arguments one after the other from the start;
  // what lies between them, and after the last, is NUL bytes only.
  std::size_t kept = 0;
  const char* next = start;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg < next || arg >= end || (i == 0 && arg != start)) return;
    for (; next < arg; ++next) {
      if (*next != '\0') return;
    }
    const std::size_t bytes = strnlen(arg, static_cast<std::size_t>(end - arg)) + 1;
    if (arg + bytes > end) return;
    kept += bytes;
    next = arg + bytes;
  }
  for (; next < end; ++next) {
    if (*next != '\0') return;
  }
  if (start + kept == end) return;  // nothing was wiped

  // The area shrinks first: until the arguments have moved, a reader sees
  // their old start, never a byte beyond them.
  map.arg_end = map.arg_start + kept;
  // Unchanged: as it stands now (unsigned, for a 32-bit address above 2 GiB).
  map.brk = static_cast<std::uintptr_t>(::syscall(SYS_brk, 0));
  if (::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) != 0) return;
  char* to = start;
  for (int i = 0; i < argc; ++i) {
    const std::size_t bytes = std::strlen(argv[i]) + 1;
    std::memmove(to, argv[i], bytes);
    argv[i] = to;
    to += bytes;
  }
  std::memset(to, 0, static_cast<std::size_t>(end - to));
}

void ReadOneByte() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

void EndProcessAfter(FinalSteps steps, int status) {
  exitLock.lock();  // Never released: the process ends while holding it.
  if (steps) steps();
  ::_exit(status);
}

void EndProcessBySignal(int signalNumber, FinalSteps steps) {
  exitLock.lock();  // Never released, as above.
  if (steps) steps();
  ::signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);  // not reached: the default action ends the process
}
