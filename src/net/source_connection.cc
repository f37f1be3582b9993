#include "net/source_connection.h"

#include <climits>
#include <string>

#include "os/clock.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "output/screen_layout.h"

namespace {

// The initial string, then non-blocking mode: a link left blocking would hold
// the relay in a read.
bool SettleSourceLink(TCPSocket& link) {
  constexpr int kInitialLength = sizeof kInitialString - 1;
  for (int i = 0; i < kInitialLength; ++i) link.buffer[i] = kInitialString[i];
  link.length = kInitialLength;
  return link.Send() && link.SetNonBlocking();
}

}  // namespace

double NextPause(double pauseMs) {
  return pauseMs < kPauseGrowthLimitMs ? pauseMs * 1.03 : pauseMs;
}

void SleepPause(double pauseMs) {
  while (pauseMs >= 1.0) {
    int slice = pauseMs > INT_MAX ? INT_MAX : static_cast<int>(pauseMs);
    Pause(slice);
    pauseMs -= slice;
  }
}

int RunAttemptLoop(const char* peer, TCPSocket& link, std::uint32_t address, int port, int attempts,
                   double& pauseMs, SettleStep settle, TCPSocket* drainLink) {
  int counter = 1;
  for (bool up = false; (attempts == 0 || counter <= attempts) && !up; ++counter) {
    NotifyStatus(std::string("connecting to ") + peer + ", attempt " + std::to_string(counter));
    up = link.Connect(address, port) && settle(link);
    if (up) continue;
    link.Close();  // one that could not be settled is not kept
    SetCursor(kIndicatorColumn, kOutcomeRow);
    AdvanceSpinner();
    if (attempts == 0 || counter < attempts) {
      NotifyStatus(std::string("pausing before attempt ") + std::to_string(counter + 1) + " to " +
                   peer);
    }
    SleepPause(pauseMs);
    pauseMs = NextPause(pauseMs);
    if (drainLink != nullptr) drainLink->Receive();
  }
  return counter - 1;
}

void PrintGiveUpLines(const char* peer, int attempts, int retryInterval) {
  Print("ERROR :\tconnection to ");
  Print(peer);
  Print(" failed after ");
  PrintInt(attempts);
  Print(" attempt(s) in ");
  PrintInt(retryInterval);
  Print(" s intervals");
  LineEnd(LineKind::kError);
  LineEnd();
  Print("press enter");
  LineEnd(LineKind::kPrompt);
}

void ConnectSource(TCPSocket& link, std::uint32_t address, int port, int attempts,
                   int retryInterval) {
  double pauseMs = retryInterval * 1000.0;
  ClearStatusArea();
  Print("connect to source ...");
  LineEnd();
  int succeeded =
      RunAttemptLoop("source", link, address, port, attempts, pauseMs, SettleSourceLink, nullptr);
  SetCursor(kOutcomeColumn, kOutcomeRow);
  if (!link.connected) {
    LogEvent("could not connect to source");
    PrintGiveUpLines("source", attempts, retryInterval);
    ReadOneByte();
    ExitProcess();
  }
  Print("source connection successful after ");
  PrintInt(succeeded);
  Print(" attempt(s)");
  LineEnd();
  LineEnd();
  LogEvent("source connection successful");
}
