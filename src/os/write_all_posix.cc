#include <unistd.h>

#include <cerrno>

#include "os/write_all.h"

std::size_t WriteAll(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t written = ::write(fd, data + done, n - done);
    if (written < 0 && errno == EINTR) continue;  // Retry
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}
