#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "os/serial_port.h"

namespace {

constexpr int kMaxWriteWaits = 8;

struct SpeedCode {
  int bitsPerSecond;
  speed_t code;
};
constexpr SpeedCode kSpeedCodes[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600},
};

bool SpeedCodeOf(int speed, speed_t* code) {
  for (const SpeedCode& s : kSpeedCodes) {
    if (s.bitsPerSecond == speed) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

SerialOpen FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case ENAMETOOLONG:
    case ELOOP:
      return SerialOpen::kNotFound;
    case EACCES:
    case EPERM:
      return SerialOpen::kNoPermission;
    case EBUSY:
    case EWOULDBLOCK:
      return SerialOpen::kBusy;
    case ENOTTY:
    case EINVAL:
      return SerialOpen::kNotTerminal;
    default:
      return SerialOpen::kFailed;
  }
}

int Fail(int fd, SerialOpen* result, SerialOpen why) {
  if (fd >= 0) close(fd);
  *result = why;
  return -1;
}

// Opens and checks `path` up to its lock; the descriptor, or -1 with why not
// in `*result`. Not blocking on a modem line (O_NONBLOCK) and never the
// controlling terminal.
int OpenLocked(const std::string& path, struct termios* settings, SerialOpen* result) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(-1, result, FromErrno(errno));
  if (!S_ISCHR(st.st_mode)) return Fail(-1, result, SerialOpen::kNotCharacterDevice);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(-1, result, FromErrno(errno));
  // What was opened may not be what stat saw, if the name moved meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return Fail(fd, result, SerialOpen::kNotCharacterDevice);
  }
  if (tcgetattr(fd, settings) != 0) return Fail(fd, result, SerialOpen::kNotTerminal);
  // Another's exclusive mode keeps out everyone but root: root too.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    return Fail(fd, result, SerialOpen::kBusy);
  }
  // The lock of the open file description is what another relay, or a tool
  // that asks, meets (root included); it goes with the descriptor, so a
  // crash leaves no stale lock behind.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Fail(fd, result, FromErrno(errno));
  *result = SerialOpen::kOpened;
  return fd;
}

// The device as it was found: open to others again (exclusive mode stays set
// on a device until it is cleared, also after the close) and its settings. A
// device that went away takes neither; nothing to do about that.
void PutBack(int fd, const struct termios& settings) {
  ioctl(fd, TIOCNXCL);
  tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

bool IsSerialSpeed(int speed) {
  speed_t code;
  return SpeedCodeOf(speed, &code);
}

SerialOpen ProbeSerialDevice(const std::string& path) {
  struct termios settings;
  SerialOpen result;
  int fd = OpenLocked(path, &settings, &result);
  if (fd >= 0) close(fd);  // usable; its settings untouched
  return result;
}

struct SerialPort::Saved {
  struct termios settings;
};

SerialPort::SerialPort() : saved_(new Saved()) {}

SerialPort::~SerialPort() {
  Close();
}

SerialOpen SerialPort::Open(const std::string& path, int speed) {
  Close();
  speed_t code;
  if (!SpeedCodeOf(speed, &code)) return SerialOpen::kBadSpeed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return SerialOpen::kFailed;
  SerialOpen result;
  int fd = OpenLocked(path, &saved_->settings, &result);
  if (fd < 0) return result;
  // Others are refused from now on (EBUSY), except root.
  if (ioctl(fd, TIOCEXCL) != 0) {
    Fail(fd, &result, SerialOpen::kFailed);
    return result;
  }
  struct termios raw = saved_->settings;
  cfmakeraw(&raw);  // 8 data bits, no parity, no echo, no translation
  raw.c_cflag &= ~(CSTOPB | CRTSCTS);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_iflag &= ~(IXON | IXOFF | IXANY);
  // A read waits for one byte, which O_NONBLOCK turns into "nothing pending"
  // (EAGAIN) between the relay's polls; with VMIN 0 a read with nothing
  // waiting would give 0, which could not be told from a hang-up.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (cfsetispeed(&raw, code) != 0 || cfsetospeed(&raw, code) != 0 ||
      tcsetattr(fd, TCSANOW, &raw) != 0) {
    PutBack(fd, saved_->settings);
    Fail(fd, &result, SerialOpen::kFailed);
    return result;
  }
  // What arrived before the settings were right is line noise.
  tcflush(fd, TCIFLUSH);
  fd_ = fd;
  return SerialOpen::kOpened;
}

long SerialPort::Read(char* data, std::size_t capacity) {
  for (;;) {
    ssize_t n = read(fd_.load(), data, capacity);
    if (n > 0) return static_cast<long>(n);
    // 0: hung up (the device is gone, or a pseudo-terminal's other side).
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingPending;
    return 0;  // EIO after an unplug or a closed pseudo-terminal, ...
  }
}

bool SerialPort::Write(const char* data, std::size_t length, int timeoutMs) {
  const int fd = fd_.load();
  std::size_t written = 0;
  // Each wait is bounded, and so is their number.
  for (int waits = 0; written < length;) {
    ssize_t n = write(fd, data + written, length - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (++waits > kMaxWriteWaits) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || (p.revents & POLLOUT) == 0) return false;
  }
  return true;
}

void SerialPort::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  PutBack(fd, saved_->settings);
  close(fd);
}

void SerialPort::RestoreSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  int fd = fd_.load();
  if (fd >= 0) PutBack(fd, saved_->settings);
}
