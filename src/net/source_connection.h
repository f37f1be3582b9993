// The source connection: connects the source link with the retry policy, sends
// the initial string and switches the link to non-blocking mode (an attempt
// fails when either fails), shows progress and outcome and records them.
// True with the link up; false once a limited number of attempts ran out and
// the give-up lines are out (the caller waits and ends the program). The
// reason of a failed attempt goes to the journal alone (AttemptNotes).
#ifndef BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
#define BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_

#include <atomic>
#include <string>

#include "net/tcp_socket.h"

// Sent to the source right after every connection.
constexpr char kInitialString[] = "\r\nB\r\n";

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
  // One failed attempt: `error` is the errno it left (0: none given).
  void Failed(const char* peer, const std::string& host, int port, int attempt, int error,
              double now);

  bool noted = false;
  std::string lastReason;
  double lastNoteAt = 0;
};

// Readies a link right after its Connect (its bounds, its mode, what goes out
// first); false when one of its steps failed.
using SettleStep = bool (*)(TCPSocket& link);

// The attempt loop of both connections. While attempts remain (`attempts` 0:
// without limit) and `connected` is false: one Connect, then `settle` on the
// new link. An attempt whose Connect or `settle` failed leaves the link
// closed and costs one indicator step at (1, 19), the pause, its growth, and
// one Receive on `drainLink` when given (the data is dropped). The service
// status names `peer` ("source", "caster") at every attempt and pause.
// Returns the number of the last attempt made; `connected` tells whether it
// succeeded.
int RunAttemptLoop(const char* peer, TCPSocket& link, const std::string& host, int port,
                   std::atomic<bool>& connected, int attempts, double& pauseMs, SettleStep settle,
                   TCPSocket* drainLink);

// The give-up lines of a connection procedure: "ERROR :\tconnection to `peer`
// failed after ...", an empty line and "press enter".
void PrintGiveUpLines(const char* peer, int attempts, int retryInterval);
// Its error text: "connection to `peer` failed after N attempt(s) in T s
// intervals".
std::string GiveUpText(const char* peer, int attempts, int retryInterval);

bool ConnectSource(TCPSocket& link, const std::string& host, int port, std::atomic<bool>& connected,
                   int attempts, int retryInterval, bool protocolOn);

#endif  // BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
