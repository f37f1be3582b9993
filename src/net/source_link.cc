#include "net/source_link.h"

#include <cerrno>

#include "os/service_notify.h"

namespace {

constexpr int kInitialLength = sizeof kInitialString - 1;

// The errno that words why a device could not be opened, for the journal.
int ErrorOf(SerialOpen result) {
  switch (result) {
    case SerialOpen::kNotFound:
      return ENOENT;
    case SerialOpen::kNotCharacterDevice:
      return ENODEV;
    case SerialOpen::kNotTerminal:
      return ENOTTY;
    case SerialOpen::kNoPermission:
      return EACCES;
    case SerialOpen::kBusy:
      return EBUSY;
    case SerialOpen::kBadSpeed:
      return EINVAL;
    default:
      return errno;
  }
}

}  // namespace

void TCPSourceLink::SetPeer(const std::string& host, std::uint32_t address, int port) {
  host_ = host;
  address_ = address;
  port_ = port;
}

bool TCPSourceLink::Open() {
  if (!socket_.Connect(address_, port_)) return false;
  // The initial string, then non-blocking mode: a link left blocking would
  // hold the relay in a read.
  for (int i = 0; i < kInitialLength; ++i) socket_.buffer[i] = kInitialString[i];
  socket_.length = kInitialLength;
  if (socket_.Send() && socket_.SetNonBlocking()) return true;
  const int error = errno;
  socket_.Close();  // one that could not be settled is not kept
  errno = error;
  return false;
}

void SerialSourceLink::SetDevice(const std::string& path, int speed) {
  path_ = path;
  speed_ = speed;
}

bool SerialSourceLink::Open() {
  open_ = false;  // an Open closes a device still held first
  FeedWatchdog();
  const SerialOpen opened = port_.Open(path_, speed_);
  if (opened != SerialOpen::kOpened) {
    errno = ErrorOf(opened);
    return false;
  }
  if (port_.Write(kInitialString, kInitialLength, InitialWriteTimeoutMs)) {
    open_ = true;
    return true;
  }
  const int error = errno;
  port_.Close();
  errno = error;
  return false;
}

void SerialSourceLink::Close() {
  port_.Close();
  open_ = false;
}

void SerialSourceLink::ShutDown() {
  port_.RestoreSettings();
  open_ = false;
}

bool SerialSourceLink::Receive() {
  buffer_[0] = 0;
  long n = port_.Read(buffer_, TCPSocket::BlockCapacity);
  if (n == 0) {
    length_ = 0;
    return false;
  }
  if (n < 0 || n > TCPSocket::BlockCapacity) {
    length_ = -1;
    return true;
  }
  // A terminal hands over at most its line discipline's buffer (4 KiB) per
  // read: what is waiting besides joins the block, so a fast device costs
  // fewer sends. A hang-up after data shows at the next Receive.
  while (n < TCPSocket::BlockCapacity) {
    long more = port_.Read(buffer_ + n, static_cast<std::size_t>(TCPSocket::BlockCapacity - n));
    if (more <= 0 || more > TCPSocket::BlockCapacity - n) break;
    n += more;
  }
  buffer_[n] = 0;
  length_ = static_cast<int>(n);
  return true;
}
