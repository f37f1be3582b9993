#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/credentials.h"
#include "os/run_config.h"

namespace {

// Reads all of `fd` into `text`, at most `limit` bytes plus one; false on an
// error.
bool ReadAll(int fd, SecretBytes* text, std::size_t limit) {
  char chunk[128];
  bool ok = true;
  while (text->size() <= limit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  explicit_bzero(chunk, sizeof chunk);
  return ok;
}

}  // namespace

CredentialResult ReadPasswordCredential(const char* directory, SecretBytes* password,
                                        std::string* err) {
  if (directory == nullptr || directory[0] == '\0') return CredentialResult::kAbsent;
  std::string path = std::string(directory) + "/" + kPasswordCredential;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return CredentialResult::kAbsent;
  // Room for the longest password and a CR LF after it.
  const std::size_t limit = kMaxPasswordLength + 2;
  SecretBytes text;
  text.reserve(limit + 128);
  bool read = fd >= 0 && ReadAll(fd, &text, limit);
  if (fd >= 0) ::close(fd);
  if (!read) {
    *err = std::string("invalid caster Password - cannot read credential ") + kPasswordCredential;
    return CredentialResult::kError;
  }
  std::string_view value = text.view();
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  if (value.size() > kMaxPasswordLength) {
    *err = "invalid caster Password - at most 99 characters";
    return CredentialResult::kError;
  }
  *password = value;
  return CredentialResult::kRead;
}
