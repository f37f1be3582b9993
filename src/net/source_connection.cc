#include "net/source_connection.h"

#include "net/connect_attempts.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "output/screen_layout.h"

bool ConnectSource(Console& console, SourceLink& link, int attempts, int retryInterval) {
  double pauseMs = retryInterval * 1000.0;
  console.ClearStatusArea();
  console.Print("connect to source ...");
  console.LineEnd();
  const AttemptStep attempt = [&] {
    if (link.Open()) return true;
    if (link.NoSocket()) ShowNoSocket(console);
    return false;
  };
  int succeeded =
      RunAttemptLoop(console, "source", link.Address(), attempt, attempts, pauseMs, nullptr);
  console.SetCursor(kOutcomeColumn, kOutcomeRow);
  if (!link.IsOpen()) {
    LogEvent("could not connect to source");
    PrintGiveUpLines(console, "source", attempts, retryInterval);
    return false;
  }
  console.Print("source connection successful after ");
  console.PrintInt(succeeded);
  console.Print(" attempt(s)");
  console.LineEnd();
  console.LineEnd();
  LogEvent("source connection successful");
  return true;
}
