// The source connection: brings the source link up with the retry policy (an
// attempt is SourceLink::Open), shows progress and outcome and records them.
// True with the link up; false once a limited number of attempts ran out and
// the give-up lines are out (the caller waits and ends the program). The
// reason of a failed attempt goes to the journal alone (AttemptNotes).
#ifndef BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
#define BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_

#include <functional>
#include <string>

#include "net/source_link.h"

// Longest pause between attempts before it stops growing, in ms.
constexpr double kPauseGrowthLimitMs = 1200000.0;

// The pause after `pauseMs`: grown by 3 % while below 1,200,000 ms.
double NextPause(double pauseMs);

// Sleeps `pauseMs` in whole milliseconds, the fraction dropped. A pause beyond
// the range of one SleepMs is slept in several.
void SleepPause(double pauseMs);

// While the attempts of one series keep failing, the journal gets a line with
// the reason for the first, for every change of reason, and for the same
// reason again once kAttemptNoteSeconds have passed since the last line:
// "connect to caster 192.0.2.7:2101 failed: connection refused (attempt 3)".
constexpr double kAttemptNoteSeconds = 600.0;
struct AttemptNotes {
  // One failed attempt on `address` (host:port, or a device's path): `error`
  // is the errno it left (0: none given).
  void Failed(const char* peer, const std::string& address, int attempt, int error, double now);

  bool noted = false;
  std::string lastReason;
  double lastNoteAt = 0;
};

// One attempt of a connection: brings its link up and readies it (its
// bounds, its mode, what goes out first); false, with the link closed and
// errno telling why, when one of its steps failed.
using AttemptStep = std::function<bool()>;

// The attempt loop of both connections. While attempts remain (`attempts` 0:
// without limit) and none has succeeded: one `attempt` on `address`. A
// failed attempt costs one indicator step at (1, 19), the pause, its growth,
// and one Receive on `drainLink` when given (the data is dropped). The
// service status names `peer` ("source", "caster") at every attempt and
// pause. Returns the number of the last attempt made; whether it succeeded,
// the link tells.
int RunAttemptLoop(const char* peer, const std::string& address, const AttemptStep& attempt,
                   int attempts, double& pauseMs, SourceLink* drainLink);

// The give-up lines of a connection procedure: "ERROR :\tconnection to `peer`
// failed after ...", an empty line and "press enter".
void PrintGiveUpLines(const char* peer, int attempts, int retryInterval);
// Its error text: "connection to `peer` failed after N attempt(s) in T s
// intervals".
std::string GiveUpText(const char* peer, int attempts, int retryInterval);

bool ConnectSource(SourceLink& link, int attempts, int retryInterval);

#endif  // BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
