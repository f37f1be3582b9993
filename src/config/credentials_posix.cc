#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/credentials.h"
#include "config/run_config.h"

namespace {

// Reads all of `fd` into `text`, at most `limit` bytes plus one; false on an
// error.
bool ReadAll(int fd, std::string* text, std::size_t limit) {
  char chunk[128];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(chunk, static_cast<std::size_t>(n));
    std::memset(chunk, 0, sizeof chunk);
    if (text->size() > limit) return true;
  }
}

}  // namespace

CredentialResult ReadPasswordCredential(const char* directory, std::string* password,
                                        std::string* err) {
  if (directory == nullptr || directory[0] == '\0') return CredentialResult::kAbsent;
  std::string path = std::string(directory) + "/" + kPasswordCredential;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return CredentialResult::kAbsent;
  std::string text;
  // Room for the longest password and a CR LF after it.
  bool read = fd >= 0 && ReadAll(fd, &text, kMaxPasswordLength + 2);
  if (fd >= 0) ::close(fd);
  if (!read) {
    *err = std::string("invalid caster Password - cannot read credential ") + kPasswordCredential;
    return CredentialResult::kError;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxPasswordLength) {
    std::fill(text.begin(), text.end(), '\0');
    *err = "invalid caster Password - at most 99 characters";
    return CredentialResult::kError;
  }
  *password = text;
  std::fill(text.begin(), text.end(), '\0');
  return CredentialResult::kRead;
}
