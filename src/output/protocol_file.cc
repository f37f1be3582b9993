#include "output/protocol_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "os/clock.h"
#include "os/write_all.h"
#include "output/console.h"
#include "output/number_format.h"

namespace {

// Guards `protocolFd`: every record, and the close, happen whole under it.
std::mutex protocolMutex;
int protocolFd = -1;

// Every line feed is stored as CR LF, also inside a message.
std::string ToFileText(std::string_view text) {
  std::string stored;
  stored.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') stored += '\r';
    stored += c;
  }
  return stored;
}

void CloseLocked() {
  if (protocolFd >= 0) ::close(protocolFd);
  protocolFd = -1;
}

}  // namespace

std::string FormatRecord(std::time_t when, std::string_view message) {
  std::string record = FormatTimestamp(when);
  record += '\t';
  record.append(message.data(), message.size());
  record += "\n\n";
  return ToFileText(record);
}

std::string FormatProtocolHeader(const RunConfig& config) {
  std::string header;
  header += kProductString;
  header += "\nsource :\n\tIP :\t" + config.sourceHost;
  header += "\n\tPort :\t" + FormatInt(config.sourcePort);
  header += "\ncaster :\n\tIP :\t" + config.casterHost;
  header += "\n\tPort :\t" + FormatInt(config.casterPort);
  header += "\nmountpoint :\t" + config.mountpoint;
  header += "\n\nattempts to connect : " + FormatInt(config.attempts) + " in " +
            FormatInt(config.retryInterval) + " second(s) interval(s)\n\n\n";
  return ToFileText(header);
}

bool OpenProtocolFile(const std::string& path) {
  // A symbolic link as the last component is refused; O_NONBLOCK keeps a FIFO
  // from holding up the open (it is refused below, as is every file that is
  // not regular).
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags, 0666);
  if (fd < 0) return false;
  // Only a regular file that no other run holds; anything else is left as it is.
  struct stat status;
  const bool usable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ftruncate(fd, 0) == 0;
  // Append mode only after the emptying: a truncation from outside (a rotation
  // by copy) then makes the next record start at offset 0.
  const int flags = usable ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, (flags & ~O_NONBLOCK) | O_APPEND) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(protocolMutex);
  CloseLocked();
  protocolFd = fd;
  return true;
}

void WriteProtocolHeader(const RunConfig& config) {
  if (!OpenProtocolFile(config.protocolPath)) FatalError("protocol file already open");
  {
    std::lock_guard<std::mutex> lock(protocolMutex);
    const std::string header = FormatProtocolHeader(config);
    WriteAll(protocolFd, header.data(), header.size());
  }
  LogEvent("startime");
}

void LogEvent(std::string_view message) {
  std::string record = FormatRecord(TheClock().CalendarNow(), message);
  std::lock_guard<std::mutex> lock(protocolMutex);
  if (protocolFd >= 0) WriteAll(protocolFd, record.data(), record.size());
}

void CloseProtocolFile() {
  std::lock_guard<std::mutex> lock(protocolMutex);
  CloseLocked();
}

void LogEventAndClose(std::string_view message) {
  std::string record = FormatRecord(TheClock().CalendarNow(), message);
  std::lock_guard<std::mutex> lock(protocolMutex);
  if (protocolFd >= 0) WriteAll(protocolFd, record.data(), record.size());
  CloseLocked();
}
