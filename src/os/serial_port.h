// A serial device (a receiver on a UART or on USB) opened as the source of
// the relay: raw 8N1 at a chosen speed, no flow control, exclusive to this
// process, its earlier settings put back when it is closed. The caller
// decides what a failed open or a lost device means.
#ifndef BRINDLEWAGONER_OS_SERIAL_PORT_H_
#define BRINDLEWAGONER_OS_SERIAL_PORT_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// Why a device could not be opened.
enum class SerialOpen {
  kOpened,
  kNotFound,            // no such path (or the device went away)
  kNotCharacterDevice,  // the path names a file, a directory, ...
  kNotTerminal,         // a character device that has no line settings
  kNoPermission,        // the device's permissions deny reading or writing
  kBusy,                // another program holds it (its lock or exclusive mode)
  kBadSpeed,            // the speed is none of the accepted ones
  kFailed,              // any other error of the system
};

// Whether a device can be set to `speed` bit/s: 1200, 2400, 4800, 9600,
// 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000 or 921600.
bool IsSerialSpeed(int speed);

// Opens `path` as a SerialPort would and closes it again at once, its
// settings untouched: whether it could be used now.
SerialOpen ProbeSerialDevice(const std::string& path);

class SerialPort {
 public:
  // What Read gives when nothing is waiting.
  static constexpr long kNothingPending = -1;

  SerialPort();
  // Closes the device if it is open.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `path` (a symbolic link is followed, so a new device behind the
  // same name is found) without making it the controlling terminal, takes it
  // for this process alone (exclusive mode and a lock of its open file
  // description), keeps its settings and sets raw 8N1 at `speed` with no
  // flow control, reads not blocking. A device held until now is closed
  // first. kOpened, or why not with nothing left open. After RestoreSettings
  // every Open fails.
  SerialOpen Open(const std::string& path, int speed);
  // One read of at most `capacity` bytes: the count; kNothingPending; 0 when
  // the device hung up, went away or failed.
  long Read(char* data, std::size_t capacity);
  // Writes all `length` bytes, waiting at most `timeoutMs` for room; false
  // when they could not all go.
  bool Write(const char* data, std::size_t length, int timeoutMs);
  // The kept settings put back and the descriptor closed; nothing when no
  // device is open.
  void Close();
  // For another thread while this one may be in a call on the device, at the
  // end of the process: the kept settings put back, the descriptor kept (so it
  // is never reused under that call), and no later Open.
  void RestoreSettings();
  bool IsOpen() const { return fd_.load() >= 0; }

 private:
  struct Saved;
  std::mutex mutex_;  // Open, Close and RestoreSettings
  std::atomic<int> fd_{-1};
  std::unique_ptr<Saved> saved_;
  bool ended_ = false;
};

#endif  // BRINDLEWAGONER_OS_SERIAL_PORT_H_
