// Runs a command with its standard output a pipe or a Unix stream socket that
// a child of this tool reads and discards, as a shell pipe or the journal
// would: bench_stdout pipe|socket COMMAND [ARGS...]. The tool becomes the
// command (exec), so its PID is the command's; the reader ends at the
// command's end of output.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "pipe") != 0 && std::strcmp(argv[1], "socket") != 0)) {
    std::fprintf(stderr, "usage: bench_stdout pipe|socket COMMAND [ARGS...]\n");
    return 2;
  }
  int fds[2];
  bool socket = std::strcmp(argv[1], "socket") == 0;
  if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds)) != 0) {
    std::perror("bench_stdout");
    return 1;
  }
  // fds[0] is read, fds[1] written (a socket pair goes both ways).
  pid_t reader = ::fork();
  if (reader < 0) {
    std::perror("bench_stdout: fork");
    return 1;
  }
  if (reader == 0) {
    // Off the command's CPUs where there are others, so that its reads never
    // preempt the command measured.
    cpu_set_t mine;
    cpu_set_t others;
    CPU_ZERO(&others);
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
      for (long cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &others);
      }
      if (CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
    }
    ::close(fds[1]);
    char buffer[65536];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }
  ::close(fds[0]);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  ::execv(argv[2], argv + 2);
  std::perror("bench_stdout: exec");
  return 127;
}
