#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "os/failed_runs.h"

namespace {

std::string directory;
// The count in the file as this run knows it; -1 before the first read.
std::atomic<int> known{-1};

std::string FilePath() {
  return directory + "/" + kFailedRunsFile;
}

}  // namespace

void UseFailedRunsDirectory(const char* directories) {
  directory.clear();
  known = -1;
  if (directories == nullptr) return;
  std::string first(directories);
  directory = first.substr(0, first.find(':'));
}

int FailedRuns() {
  if (known >= 0) return known;
  known = 0;
  if (directory.empty()) return 0;
  int fd = ::open(FilePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[16] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  long count = std::strtol(text, &end, 10);
  // Anything but a plain count counts as none.
  if (end == text || count < 0 || count > 1000000) return 0;
  known = static_cast<int>(count);
  return known;
}

void NoteFailedRun() {
  if (directory.empty()) return;
  const int count = FailedRuns() + 1;
  // Written beside and renamed over: a reader never sees half a count.
  const std::string path = FilePath();
  const std::string next = path + ".new";
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(count) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written && ::rename(next.c_str(), path.c_str()) == 0) {
    known = count;
  } else {
    ::unlink(next.c_str());
  }
}

void ForgetFailedRuns() {
  if (directory.empty() || known.exchange(0) == 0) return;
  ::unlink(FilePath().c_str());
}
