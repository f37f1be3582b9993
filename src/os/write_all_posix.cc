#include <unistd.h>

#include <cerrno>

#include "os/write_all.h"

void WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;  // Retry
      return;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
}
