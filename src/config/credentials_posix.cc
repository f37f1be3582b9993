#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "config/argument_values.h"
#include "config/credentials.h"
#include "os/run_config.h"

namespace {

// Dropped from the end of the credential: line ends and blanks, any number.
constexpr char kTrailing[] = "\r\n \t";
// What is read at most: the longest password and room for what is dropped.
constexpr std::size_t kReadLimit = 1024;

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
  // O_NONBLOCK: a FIFO with no writer must not hold up the start; it is
  // refused below, as is everything that is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return CredentialResult::kAbsent;
  struct stat status;
  const bool regular = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  SecretBytes text;
  text.reserve(kReadLimit + 128);
  bool read = regular && ReadAll(fd, &text, kReadLimit);
  if (fd >= 0) ::close(fd);
  if (!read) {
    *err = std::string("invalid caster Password - cannot read credential ") + kPasswordCredential;
    return CredentialResult::kError;
  }
  // An editor's line ends and blanks at the end are no part of the password;
  // what is left must hold no control character.
  std::string_view value = text.view();
  while (!value.empty() && std::string_view(kTrailing).find(value.back()) != std::string_view::npos)
    value.remove_suffix(1);
  if (value.size() > kMaxPasswordLength) {
    *err = "invalid caster Password - at most 99 characters";
    return CredentialResult::kError;
  }
  if (HasControlCharacter(value)) {
    *err = kPasswordControlMessage;
    return CredentialResult::kError;
  }
  *password = value;
  return CredentialResult::kRead;
}
