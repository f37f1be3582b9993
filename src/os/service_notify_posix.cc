// systemd's notify protocol, which its documentation keeps stable: each
// message is one datagram to the Unix socket that NOTIFY_SOCKET names (a
// leading '@' for the abstract namespace). Written here instead of linking
// libsystemd, so the program keeps depending on the C library alone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/service_notify.h"

namespace {

class PosixServiceNotifier : public ServiceNotifier {
 public:
  PosixServiceNotifier() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    std::size_t n = path != nullptr ? std::strlen(path) : 0;
    if (n < 2 || n >= sizeof address_.sun_path || (path[0] != '/' && path[0] != '@')) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path, n);
    if (path[0] == '@') address_.sun_path[0] = '\0';
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The watchdog is this process's only when WATCHDOG_PID, if set, names it.
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    if (usec != nullptr && (pid == nullptr || std::strtol(pid, nullptr, 10) == ::getpid())) {
      watchdogSeconds_ = std::strtod(usec, nullptr) / 1e6;
      if (!(watchdogSeconds_ > 0)) watchdogSeconds_ = 0;
    }
  }
  ~PosixServiceNotifier() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixServiceNotifier(const PosixServiceNotifier&) = delete;
  PosixServiceNotifier& operator=(const PosixServiceNotifier&) = delete;

  void Send(std::string_view message) override {
    if (fd_ < 0) return;
    ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  }

  double WatchdogSeconds() override { return fd_ >= 0 ? watchdogSeconds_ : 0; }

 private:
  int fd_ = -1;
  sockaddr_un address_ = {};
  socklen_t addressLength_ = 0;
  double watchdogSeconds_ = 0;
};

}  // namespace

std::unique_ptr<ServiceNotifier> MakePosixServiceNotifier() {
  return std::make_unique<PosixServiceNotifier>();
}
