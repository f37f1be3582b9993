#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include "os/record_file.h"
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

// File systems whose files are no plain files on a disk: what is written
// there changes the kernel's settings or state.
bool IsPseudoFileSystem(int fd) {
  // The magic numbers are 32 bits; f_type is as wide as a long.
  static constexpr std::uint32_t kTypes[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0xcafe4a11,  // bpf
      0x62656570,  // configfs
      0xde5e81e4,  // efivarfs
      0x6165676c,  // pstore
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x1cd1,      // devpts
      0x19800202,  // mqueue
      0x6e736673,  // nsfs
  };
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;
  for (std::uint32_t type : kTypes) {
    if (static_cast<std::uint32_t>(fs.f_type) == type) return true;
  }
  return false;
}

// The name under which a relay that could not take the write lock (a reader
// holds a read lock) tells others that it writes the file: an abstract
// socket of the file's device and inode. Held for the life of the process.
std::string HolderName(const struct stat& status) {
  return std::string(1, '\0') + "brindlewagoner-record-file/" + std::to_string(status.st_dev) +
         "/" + std::to_string(status.st_ino);
}

socklen_t HolderAddress(const std::string& name, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

// Whether another process of root or the caller holds the name: a name that
// another user took tells nothing. A holder whose queue is full is taken for
// what it says.
bool HolderNameTaken(const std::string& name, uid_t caller) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  sockaddr_un address;
  const socklen_t length = HolderAddress(name, &address);
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return errno == EAGAIN;
  }
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return (peer.uid == 0 || peer.uid == caller) && peer.pid != ::getpid();
}

// Takes the name, for the life of the process; nothing when it cannot.
void HoldName(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address;
  const socklen_t length = HolderAddress(name, &address);
  // A short queue: a relay that finds it full goes by the lock alone.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
  }
}

// Exclusive use among writers, which no reader can prevent: the write lock
// of the open file description, which a reader's read lock (of a
// descriptor open for reading only) can keep from being taken; then, and
// only then, the holder name. False when another writer holds either.
bool TakeWriterLock(int fd, const struct stat& status, uid_t caller) {
  const std::string name = HolderName(status);
  if (HolderNameTaken(name, caller)) return false;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno != EAGAIN && errno != EACCES) return false;
  // A read lock asked for conflicts only with write locks: is one held?
  struct flock held = {};
  held.l_type = F_RDLCK;
  held.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &held) != 0 || held.l_type != F_UNLCK) return false;
  HoldName(name);
  return true;
}

// O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps
// a FIFO from holding up the open, should one take the name's place.
constexpr int kOpenFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
constexpr int kCreateFlags = kOpenFlags | O_CREAT | O_EXCL;

// The last component `name` in `dir` (`sharedDir`: one that others may write
// to): looked up without opening it, then opened only when it is a regular
// file with one name on a disk file system, owned by root or the caller where
// others may write the directory; else created. Emptied and in append mode
// once the lock is held.
int OpenLast(const std::function<int(const std::string&, int)>& lookup, const std::string& name,
             bool sharedDir, uid_t caller) {
  Fd fd;
  for (int tries = 0; tries < 3 && fd.get() < 0; ++tries) {
    Fd found(lookup(name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (found.get() < 0) {
      if (errno != ENOENT) return -1;
      fd.Reset(lookup(name, kCreateFlags));
      if (fd.get() < 0 && errno != EEXIST) return -1;
      continue;  // EEXIST: made meanwhile, looked up again
    }
    struct stat status;
    if (::fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (sharedDir && !OwnedByRootOrCaller(status, caller)) || IsPseudoFileSystem(found.get())) {
      return -1;
    }
    fd.Reset(lookup(name, kOpenFlags));
    struct stat opened;
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino) {
      return -1;
    }
  }
  struct stat status;
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_nlink != 1 || IsPseudoFileSystem(fd.get()) ||
      !TakeWriterLock(fd.get(), status, caller) || ::ftruncate(fd.get(), 0) != 0) {
    return -1;
  }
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
    if (rest.empty()) {
      return OpenLast(lookup, name, (status.st_mode & (S_IWGRP | S_IWOTH)) != 0, caller);
    }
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
    : fd_(fd),
      capacity_(capacityBytes),
      writer_(
          BackgroundWriter::Take::kOne, [fd](const std::string& record) { WriteWhole(fd, record); },
          [fd] { ::close(fd); }) {
  try {
    writer_.Start();
  } catch (const std::system_error&) {
    // No thread to be had: the caller writes.
  }
}

RecordWriter::~RecordWriter() { Close(""); }

bool RecordWriter::Append(std::string record) {
  if (InCaller()) return WriteInCaller(record);
  // A record larger than the whole room still goes when nothing waits. A full
  // queue gets the hand-off time to make room.
  const std::size_t size = record.size();
  const auto fits = [&](const BackgroundWriter::Load& load) {
    return load.queueEmpty || load.queuedBytes + size <= capacity_;
  };
  const auto handOff = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kHandOffSeconds));
  const BackgroundWriter::Pushed pushed =
      writer_.Push(std::move(record), fits, std::chrono::steady_clock::now() + handOff);
  if (pushed.number == 0) return false;
  if (pushed.wasIdle) writer_.WaitWritten(pushed.number, std::chrono::steady_clock::now() + handOff);
  return true;
}

void RecordWriter::Close(std::string last) {
  const bool inCaller = InCaller();
  if (inCaller && !last.empty()) WriteInCaller(last);
  std::lock_guard<std::mutex> lock(callerMutex_);
  if (closed_) return;
  closed_ = true;
  if (!inCaller) {
    writer_.Close(std::move(last));
  } else {
    ::close(fd_);  // a forked child's copy: the lock stays
  }
}

bool RecordWriter::Wait(double timeoutSeconds) {
  if (InCaller()) return true;
  return writer_.WaitIdle(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds)));
}

bool RecordWriter::WriteInCaller(const std::string& record) {
  std::lock_guard<std::mutex> lock(callerMutex_);
  if (closed_) return false;
  WriteWhole(fd_, record);
  return true;
}
