/*
 * Checks how OutputKindOf sorts a descriptor into terminal, stream or journal, from what it is
 * open on and from TERM and JOURNAL_STREAM. A pseudo-terminal and a pipe serve as the outputs, and
 * a scoped guard sets each variable for one step, then puts back the earlier value or absence, so
 * no case affects the next.
 */
#include "os/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    // Copied, because the setenv or unsetenv below may invalidate the string getenv returned.
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as a string literal does.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace

// A terminal gets cursor moves only when its TERM can position a cursor; a
// pipe never does; the journal's stream is the journal whatever TERM says.
TEST(OutputKindTest, ATerminalWithoutCursorControlIsAStream) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, ::grantpt(master));
  ASSERT_EQ(0, ::unlockpt(master));
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  // An inherited value must not decide the cases below.
  ScopedEnv noJournal("JOURNAL_STREAM", nullptr);

  const struct {
    const char* term;
    int fd;
    OutputKind kind;
  } cases[] = {
      {"xterm-256color", terminal, OutputKind::kTerminal},
      {"screen", terminal, OutputKind::kTerminal},
      {"dumb", terminal, OutputKind::kStream},
      {"", terminal, OutputKind::kStream},
      {nullptr, terminal, OutputKind::kStream},
      {"xterm-256color", pipeFds[1], OutputKind::kStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term == nullptr ? "TERM unset" : c.term);
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(c.kind, OutputKindOf(c.fd));
  }

  struct stat status;
  ASSERT_EQ(0, ::fstat(terminal, &status));
  // JOURNAL_STREAM holds device and inode in decimal, such as "24:7"; with the terminal's own pair
  // the terminal counts as the journal, while the pipe's pair differs.
  const std::string named = std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
                            std::to_string(static_cast<unsigned long long>(status.st_ino));
  ScopedEnv journal("JOURNAL_STREAM", named.c_str());
  ScopedEnv term("TERM", "xterm");
  EXPECT_EQ(OutputKind::kJournal, OutputKindOf(terminal));
  EXPECT_EQ(OutputKind::kStream, OutputKindOf(pipeFds[1]));

  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(terminal);
  ::close(master);
}
