#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "os/record_file.h"
#include "os/signals.h"
#include "os/write_all.h"

namespace {

// At most this many symbolic links on the way, as the kernel's own lookup.
constexpr int kMaxLinks = 40;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool OwnedByRootOrCaller(const struct stat& status, uid_t caller) {
  return status.st_uid == 0 || status.st_uid == caller;
}

// Whether only root and the caller can change the entries of this directory:
// its owner is one of them, and others cannot write it, or it is sticky (then
// others cannot rename or remove entries that are not theirs, and every entry
// followed is checked for its owner in turn).
bool IsSafeDirectory(const struct stat& status, uid_t caller) {
  return S_ISDIR(status.st_mode) && OwnedByRootOrCaller(status, caller) &&
         ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

bool ReadLink(int linkFd, std::string* target) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlinkat(linkFd, "", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<std::size_t>(n));
      return !target->empty();
    }
    if (buffer.size() >= 65536) return false;
    buffer.resize(buffer.size() * 2);
  }
}

// O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps
// a FIFO from holding up the open (it is refused below, as is every file that
// is not regular).
constexpr int kLastFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// The last component, opened with kLastFlags as `opened`: a regular file with
// one name that no other open file description holds, emptied and in append
// mode.
int OpenLast(int opened) {
  Fd fd(opened);
  if (fd.get() < 0) return -1;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return -1;
  }
  // A lock of the open file description, for writing: a reader, whose
  // descriptor is open for reading only, cannot take it.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0 || ::ftruncate(fd.get(), 0) != 0) return -1;
  // Append mode only after the emptying: a truncation from outside (a
  // rotation by copy) then makes the next record start at offset 0.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, (flags & ~O_NONBLOCK) | O_APPEND) != 0) return -1;
  return fd.Release();
}

// Writes `record` whole; a record the file takes only in part is cut off
// again, so the file ends where it began.
void WriteWhole(int fd, const std::string& record) {
  const std::size_t written = WriteAll(fd, record.data(), record.size());
  if (written == record.size() || written == 0) return;
  // In append mode the offset is the end of what was just written.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) return;
  const off_t start = end - static_cast<off_t>(written);
  // Only ever shorter: after a truncation from outside there may be less.
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_size > start) {
    while (::ftruncate(fd, start) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int OpenRecordFile(const std::string& path) {
  // A name that ends with a slash names a directory.
  if (path.empty() || path.back() == '/') return -1;
  const uid_t caller = ::geteuid();
  std::deque<std::string> rest = Components(path);
  if (rest.empty()) return -1;
  // Names in the root are looked up by their absolute name, not through a
  // descriptor of "/": an emulator's path prefix (qemu-user's -L) then maps
  // them as it maps every other absolute name.
  bool atRoot = path[0] == '/';
  Fd dir(atRoot ? -1 : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto lookup = [&](const std::string& name, int flags) {
    return atRoot ? ::open(("/" + name).c_str(), flags, 0666)
                  : ::openat(dir.get(), name.c_str(), flags, 0666);
  };
  int links = 0;
  // One component at a time: each directory is checked before a name is
  // looked up in it, and no lookup follows a link by itself.
  while (atRoot || dir.get() >= 0) {
    struct stat status;
    if ((atRoot ? ::stat("/", &status) : ::fstat(dir.get(), &status)) != 0 ||
        !IsSafeDirectory(status, caller)) {
      return -1;
    }
    const std::string name = rest.front();
    rest.pop_front();
    if (rest.empty()) return OpenLast(lookup(name, kLastFlags));
    Fd next(lookup(name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || ::fstat(next.get(), &status) != 0) return -1;
    if (S_ISDIR(status.st_mode)) {
      dir.Reset(next.Release());
      atRoot = false;
      continue;
    }
    std::string target;
    if (!S_ISLNK(status.st_mode) || !OwnedByRootOrCaller(status, caller) || ++links > kMaxLinks ||
        !ReadLink(next.get(), &target)) {
      return -1;
    }
    std::deque<std::string> parts = Components(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (target[0] == '/') {
      dir.Reset(-1);
      atRoot = true;
    }
  }
  return -1;
}

RecordWriter::RecordWriter(int fd, std::size_t capacityBytes)
    : fd_(fd), capacity_(capacityBytes), ownerPid_(static_cast<int>(::getpid())) {
  try {
    StartWriterThread([this] { Run(); }).detach();
  } catch (const std::system_error&) {
    threadless_ = true;  // No thread to be had: the caller writes.
    threadGone_ = true;
  }
}

RecordWriter::~RecordWriter() {
  Close("");
  if (InCaller()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  written_.wait(lock, [this] { return threadGone_; });
}

bool RecordWriter::Append(std::string record) {
  if (InCaller()) return WriteInCaller(record);
  std::unique_lock<std::mutex> lock(mutex_);
  // A record larger than the whole room still goes when nothing waits. A full
  // queue gets the hand-off time to make room.
  const auto fits = [&] { return queue_.empty() || queuedBytes_ + record.size() <= capacity_; };
  if (!fits()) written_.wait_for(lock, std::chrono::duration<double>(kHandOffSeconds), fits);
  if (closed_ || !fits()) return false;
  const bool wasIdle = IdleLocked();
  queuedBytes_ += record.size();
  queue_.push_back(std::move(record));
  const unsigned long long mine = ++appended_;
  wake_.notify_one();
  if (wasIdle) {
    written_.wait_for(lock, std::chrono::duration<double>(kHandOffSeconds),
                      [&] { return done_ >= mine; });
  }
  return true;
}

void RecordWriter::Close(std::string last) {
  if (InCaller()) {
    if (!last.empty()) WriteInCaller(last);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && fd_ >= 0) ::close(fd_);  // a forked child's copy: the lock stays
    fd_ = -1;
    closed_ = true;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (!last.empty()) {
    queuedBytes_ += last.size();
    queue_.push_back(std::move(last));
    ++appended_;
  }
  wake_.notify_one();
}

bool RecordWriter::Wait(double timeoutSeconds) {
  if (InCaller()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return written_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [this] { return IdleLocked() && (!closed_ || threadGone_); });
}

bool RecordWriter::InCaller() const {
  return threadless_ || ownerPid_ != static_cast<int>(::getpid());
}

bool RecordWriter::WriteInCaller(const std::string& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  WriteWhole(fd_, record);
  return true;
}

void RecordWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) break;  // closed, and everything written
    std::string record = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= record.size();
    writing_ = true;
    lock.unlock();
    WriteWhole(fd_, record);
    lock.lock();
    writing_ = false;
    ++done_;
    written_.notify_all();
  }
  ::close(fd_);
  fd_ = -1;
  threadGone_ = true;
  written_.notify_all();
}
