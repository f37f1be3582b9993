// The retry policy of both connection procedures: the attempt loop, its
// pauses and their growth, the journal's notes of failed attempts, and the
// give-up lines and text.
#ifndef BRINDLEWAGONER_NET_CONNECT_ATTEMPTS_H_
#define BRINDLEWAGONER_NET_CONNECT_ATTEMPTS_H_

#include <functional>
#include <string>

#include "net/source_link.h"

class Console;

// Longest pause between attempts before it stops growing, in ms.
constexpr double kPauseGrowthLimitMs = 1200000.0;

// The pause after `pauseMs`: grown by 3 % while below 1,200,000 ms.
double NextPause(double pauseMs);

// Pauses `pauseMs` in whole milliseconds, the fraction dropped. A pause beyond
// the range of one SleepMs is slept in several.
void SleepPause(Console& console, double pauseMs);

// While the attempts of one series keep failing, the journal gets a line with
// the reason for the first, for every change of reason, and for the same
// reason again once kAttemptNoteSeconds have passed since the last line:
// "connect to caster 192.0.2.7:2101 failed: connection refused (attempt 3)".
constexpr double kAttemptNoteSeconds = 600.0;
struct AttemptNotes {
  // One failed attempt on `address` (host:port, or a device's path): `error`
  // is the errno it left (0: none given).
  void Failed(Console& console, const char* peer, const std::string& address, int attempt,
              int error, double now);

  bool noted = false;
  std::string lastReason;
  double lastNoteAt = 0;
};

// One attempt of a connection: brings its link up and readies it (its
// bounds, its mode, what goes out first); false, with the link closed and
// errno telling why, when one of its steps failed (after ShowNoSocket when
// no socket could be made).
using AttemptStep = std::function<bool()>;

// "ERROR: CreateSocket TCPSocket." on standard error: an attempt could make
// no socket. errno stays as it was, the reason for the attempt's note.
void ShowNoSocket(Console& console);

// The attempt loop of both connections. While attempts remain (`attempts` 0:
// without limit) and none has succeeded: one `attempt` on `address`. A
// failed attempt costs one indicator step at (1, 19), the pause, its growth,
// and one Receive on `drainLink` when given (the data is dropped). The
// service status names `peer` ("source", "caster") at every attempt and
// pause. Returns the number of the last attempt made; whether it succeeded,
// the link tells.
int RunAttemptLoop(Console& console, const char* peer, const std::string& address,
                   const AttemptStep& attempt, int attempts, double& pauseMs,
                   SourceLink* drainLink);

// The give-up lines of a connection procedure: "ERROR :\tconnection to `peer`
// failed after ...", an empty line and "press enter".
void PrintGiveUpLines(Console& console, const char* peer, int attempts, int retryInterval);
// Its error text: "connection to `peer` failed after N attempt(s) in T s
// intervals".
std::string GiveUpText(const char* peer, int attempts, int retryInterval);

#endif  // BRINDLEWAGONER_NET_CONNECT_ATTEMPTS_H_
