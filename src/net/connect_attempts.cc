#include "net/connect_attempts.h"

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "os/clock.h"
#include "os/service_notify.h"
#include "os/socket_ops.h"
#include "output/console.h"
#include "output/screen_layout.h"

namespace {

// The reason of a failed attempt as the system words it, its first letter in
// lower case; `error` 0 when the system gave none.
std::string FailureReason(int error) {
  std::string text = error != 0 ? ErrorText(error) : "the link could not be set up";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

void AttemptNotes::Failed(Console& console, const char* peer, const std::string& address,
                          int attempt, int error, double now) {
  std::string reason = FailureReason(error);
  if (noted && reason == lastReason && now - lastNoteAt < kAttemptNoteSeconds) return;
  noted = true;
  lastReason = reason;
  lastNoteAt = now;
  const std::string attemptText = std::to_string(attempt);
  std::string line;
  for (std::string_view part :
       {std::string_view("connect to "), std::string_view(peer), std::string_view(" "),
        std::string_view(address), std::string_view(" failed: "), std::string_view(reason),
        std::string_view(" (attempt "), std::string_view(attemptText), std::string_view(")")}) {
    line.append(part);
  }
  console.NoteForJournal(line, LineKind::kWarning);
}

double NextPause(double pauseMs) {
  return pauseMs < kPauseGrowthLimitMs ? pauseMs * 1.03 : pauseMs;
}

void SleepPause(Console& console, double pauseMs) {
  while (pauseMs >= 1.0) {
    int slice = pauseMs > INT_MAX ? INT_MAX : static_cast<int>(pauseMs);
    console.Pause(slice);
    pauseMs -= slice;
  }
}

void ShowNoSocket(Console& console) {
  static constexpr char kNoSocket[] = "ERROR: CreateSocket TCPSocket.";
  const int error = errno;  // why no socket came, for the attempt's note
  console.WriteError(kNoSocket, sizeof kNoSocket - 1);
  errno = error;
}

int RunAttemptLoop(Console& console, const char* peer, const std::string& address,
                   const AttemptStep& attempt, int attempts, double& pauseMs,
                   SourceLink* drainLink) {
  int counter = 1;
  AttemptNotes notes;
  for (bool up = false; (attempts == 0 || counter <= attempts) && !up; ++counter) {
    NotifyStatus(std::string("connecting to ") + peer + ", attempt " + std::to_string(counter));
    errno = 0;
    up = attempt();
    if (up) continue;
    notes.Failed(console, peer, address, counter, errno, NowSeconds());
    console.SetCursor(kIndicatorColumn, kOutcomeRow);
    console.AdvanceSpinner();
    if (attempts == 0 || counter < attempts) {
      NotifyStatus(std::string("pausing before attempt ") + std::to_string(counter + 1) + " to " +
                   peer);
    }
    SleepPause(console, pauseMs);
    pauseMs = NextPause(pauseMs);
    if (drainLink != nullptr) drainLink->Receive();
  }
  return counter - 1;
}

void PrintGiveUpLines(Console& console, const char* peer, int attempts, int retryInterval) {
  console.Print("ERROR :\t");
  console.Print(GiveUpText(peer, attempts, retryInterval));
  console.LineEnd(LineKind::kError);
  console.LineEnd();
  console.Print("press enter");
  console.LineEnd(LineKind::kPrompt);
}

std::string GiveUpText(const char* peer, int attempts, int retryInterval) {
  const std::string attemptsText = std::to_string(attempts);
  const std::string intervalText = std::to_string(retryInterval);
  std::string text;
  for (std::string_view part : {std::string_view("connection to "), std::string_view(peer),
                                std::string_view(" failed after "), std::string_view(attemptsText),
                                std::string_view(" attempt(s) in "), std::string_view(intervalText),
                                std::string_view(" s intervals")}) {
    text.append(part);
  }
  return text;
}
