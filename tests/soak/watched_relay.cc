#include "watched_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace {

constexpr char kSourceMark[] = "connect to source ...";
constexpr char kCasterMark[] = "connect to caster ...";
constexpr size_t kMarkLength = sizeof kSourceMark - 1;
static_assert(sizeof kSourceMark == sizeof kCasterMark, "marks of one length");
constexpr size_t kTailBytes = 8192;
constexpr size_t kErrorCapBytes = 1 << 20;
constexpr int kReadPollMs = 20;
constexpr int kMaxCloseFd = 65536;

bool IsIndicatorStep(char c) {
  return c == '^' || c == '>' || c == 'v' || c == '<';
}

std::chrono::steady_clock::time_point After(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

WatchedRelay::WatchedRelay(const std::string& binary, const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // Built before fork: the child may not allocate.
  std::vector<std::string> argStrings = {binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    bool closed = false;
#ifdef SYS_close_range
    closed = syscall(SYS_close_range, 3, ~0U, 0) == 0;
#endif
    for (int fd = 3; !closed && fd < kMaxCloseFd; ++fd) close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (pid_ < 0) {
    exited_ = true;
    exitCode_ = 127;
  }
  reader_ = std::thread(&WatchedRelay::ReadLoop, this);
}

WatchedRelay::~WatchedRelay() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

void WatchedRelay::ReadLoop() {
  bool outOpen = stdoutFd_ >= 0, errOpen = stderrFd_ >= 0;
  char buffer[65536];
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? stdoutFd_ : -1, POLLIN, 0}, {errOpen ? stderrFd_ : -1, POLLIN, 0}};
    int ready = poll(fds, 2, kReadPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      if (i == 0) {
        Scan(buffer, static_cast<size_t>(n));
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        if (err_.size() < kErrorCapBytes) err_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

void WatchedRelay::Scan(const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = carry_;
  text.append(data, n);
  // Every byte is looked at once, as the last byte of a possible mark.
  for (size_t end = carry_.size(); end < text.size(); ++end) {
    if (end + 1 >= kMarkLength) {
      const char* start = text.data() + end + 1 - kMarkLength;
      if (std::memcmp(start, kSourceMark, kMarkLength) == 0) {
        casterAtSourceMark_.push_back(marks_.casterConnects);
        ++marks_.sourceConnects;
        marks_.stepsSinceMark = 0;
      } else if (std::memcmp(start, kCasterMark, kMarkLength) == 0) {
        ++marks_.casterConnects;
        marks_.stepsSinceMark = 0;
      }
    }
    if (IsIndicatorStep(text[end])) ++marks_.stepsSinceMark;
  }
  carry_ = text.size() < kMarkLength ? text : text.substr(text.size() - (kMarkLength - 1));
  tail_.append(data, n);
  if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  changed_.notify_all();
}

WatchedRelay::Marks WatchedRelay::marks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return marks_;
}

int WatchedRelay::CasterConnectsBeforeSourceMark(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return n >= 1 && n <= static_cast<int>(casterAtSourceMark_.size()) ? casterAtSourceMark_[n - 1]
                                                                     : -1;
}

bool WatchedRelay::WaitForMarks(const std::function<bool(const Marks&)>& condition,
                                double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, After(timeoutSeconds),
                      [&] { return condition(marks_) || readerDone_; });
  return condition(marks_);
}

bool WatchedRelay::Reap(bool block) {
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

bool WatchedRelay::Running() {
  return !Reap(false);
}

bool WatchedRelay::StopWith(int signalNumber, double timeoutSeconds, int* exitCode) {
  if (pid_ > 0 && !exited_) kill(pid_, signalNumber);
  const auto deadline = After(timeoutSeconds);
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The reader takes what the child wrote last.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, After(2.0), [this] { return readerDone_; });
  }
  *exitCode = exitCode_;
  return true;
}

std::string WatchedRelay::OutputTail() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tail_.size() > kTailBytes ? tail_.substr(tail_.size() - kTailBytes) : tail_;
}

std::string WatchedRelay::ErrorOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}
