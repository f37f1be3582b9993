#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

extern char** environ;

#ifndef BRINDLEWAGONER_BINARY
#error "BRINDLEWAGONER_BINARY must be defined by the build"
#endif
#ifndef BRINDLEWAGONER_FASTCLOCK_BINARY
#error "BRINDLEWAGONER_FASTCLOCK_BINARY must be defined by the build"
#endif

std::string BinaryPath() {
  return BRINDLEWAGONER_BINARY;
}
std::string FastClockBinaryPath() {
  return BRINDLEWAGONER_FASTCLOCK_BINARY;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kReadPollMs = 20;
constexpr int kMaxCloseFd = 65536;

SteadyClock::time_point DeadlineAfter(double seconds) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// A write to a pipe whose reader has gone must not kill the test process.
void IgnoreSigpipeOnce() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Runs between fork and exec: async-signal-safe calls only.
void CloseDescriptorsFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < kMaxCloseFd; ++fd) close(fd);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& argv0)
    : ChildProcess(binary, args, [&argv0] {
        Options options;
        options.argv0 = argv0;
        return options;
      }()) {}

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           Options options)
    : options_(std::move(options)) {
  IgnoreSigpipeOnce();
  int in[2] = {-1, -1}, out[2], err[2];
  const bool inOpen = options_.stdinFromNull
                          ? (in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0
                          : pipe2(in, O_CLOEXEC) == 0;
  if (!inOpen || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    exited_ = true;
    exitCode_ = 127;
    return;
  }

  // Everything exec needs is built before fork: the child may not allocate.
  std::vector<std::string> argvStrings;
  argvStrings.push_back(options_.argv0.empty() ? binary : options_.argv0);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const bool searchPath = binary.find('/') == std::string::npos;
  const bool ownEnvironment = !options_.environment.empty();
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (ownEnvironment) {
    for (char** e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (const std::string& entry : options_.environment) {
        const size_t nameEnd = entry.find('=');
        const size_t prefix = nameEnd == std::string::npos ? entry.size() : nameEnd + 1;
        if (std::strncmp(*e, entry.c_str(), prefix) == 0) replaced = true;
      }
      if (!replaced) envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), options_.environment.begin(), options_.environment.end());
    for (std::string& e : envStrings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
  }

  struct sigaction defaultAction;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    CloseDescriptorsFrom(3);
    for (int fd : options_.closedStandardDescriptors) {
      if (fd >= 0 && fd <= 2) close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) sigaction(s, &defaultAction, nullptr);
    for (int s : options_.ignoredSignals) signal(s, SIG_IGN);
    if (ownEnvironment) {
      if (searchPath) {
        execvpe(binary.c_str(), argv.data(), envp.data());
      } else {
        execve(binary.c_str(), argv.data(), envp.data());
      }
    } else if (searchPath) {
      execvp(binary.c_str(), argv.data());
    } else {
      execv(binary.c_str(), argv.data());
    }
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (pid_ < 0) {
    exited_ = true;
    exitCode_ = 127;
  }
  reader_ = std::thread(&ChildProcess::ReadLoop, this);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  stopReader_ = true;
  if (reader_.joinable()) reader_.join();
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::ReadLoop() {
  bool outOpen = stdoutFd_ >= 0, errOpen = stderrFd_ >= 0;
  char buffer[65536];
  // Stops at the end of both pipes, or when the destructor asks (a grandchild
  // may keep a pipe open after the child has gone).
  while ((outOpen || errOpen) && !stopReader_) {
    pollfd fds[2] = {{outOpen ? stdoutFd_ : -1, POLLIN, 0}, {errOpen ? stderrFd_ : -1, POLLIN, 0}};
    int ready = poll(fds, 2, kReadPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && i == 0 && options_.onStdout) options_.onStdout(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else if (i == 0) {
        if (options_.keepStdout) out_.append(buffer, static_cast<size_t>(n));
      } else if (options_.errorCapBytes == 0 || err_.size() < options_.errorCapBytes) {
        err_.append(buffer, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readerDone_ = true;
    changed_.notify_all();
  }
  if (options_.onReaderDone) options_.onReaderDone();
}

void ChildProcess::Drain(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t before = out_.size() + err_.size();
  changed_.wait_until(lock, DeadlineAfter(timeoutSeconds),
                      [&] { return readerDone_ || out_.size() + err_.size() != before; });
}

bool ChildProcess::WaitForText(const std::string* text, const std::string& needle,
                               double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, DeadlineAfter(timeoutSeconds), [&] {
    return text->find(needle) != std::string::npos || readerDone_;
  }) && text->find(needle) != std::string::npos;
}

bool ChildProcess::WaitForOutput(const std::string& needle, double timeoutSeconds) {
  return WaitForText(&out_, needle, timeoutSeconds);
}

bool ChildProcess::WaitForErrorOutput(const std::string& needle, double timeoutSeconds) {
  return WaitForText(&err_, needle, timeoutSeconds);
}

std::string ChildProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ChildProcess::ErrorOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

void ChildProcess::SendInput(const std::string& bytes) {
  size_t done = 0;
  while (stdinFd_ >= 0 && done < bytes.size()) {
    ssize_t n = write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

void ChildProcess::Signal(int signalNumber) {
  if (pid_ > 0 && !exited_) kill(pid_, signalNumber);
}

bool ChildProcess::Reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exited_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::WaitForExit(double timeoutSeconds, int* exitCode) {
  const bool ended = WaitUntil([this] { return Reap(false); }, timeoutSeconds);
  if (!ended) return false;
  // Let the reader take what the child wrote last.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, DeadlineAfter(1.0), [this] { return readerDone_; });
  }
  if (exitCode) *exitCode = exitCode_;
  return true;
}

bool ChildProcess::Running() {
  return !Reap(false);
}

bool WaitUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  const auto deadline = DeadlineAfter(timeoutSeconds);
  constexpr auto kPollInterval = std::chrono::milliseconds(5);
  for (;;) {
    if (condition()) return true;
    if (SteadyClock::now() >= deadline) return condition();
    std::this_thread::sleep_for(kPollInterval);
  }
}

int RunToEnd(const std::string& binary, const std::vector<std::string>& args, double timeoutSeconds,
             std::string* output) {
  ChildProcess::Options options;
  options.stdinFromNull = true;
  ChildProcess tool(binary, args, options);
  int code = -1;
  if (!tool.WaitForExit(timeoutSeconds, &code)) return -1;
  if (output != nullptr) *output = tool.Output() + tool.ErrorOutput();
  return code;
}
