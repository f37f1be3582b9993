// The source connection: connects the source link with the retry policy, sends
// the initial string and switches the link to non-blocking mode (an attempt
// fails when either fails), shows progress and outcome and records them.
// Returns only with the link up; ends the process when a limited number of
// attempts runs out.
#ifndef BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
#define BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_

#include <atomic>
#include <cstdint>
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

// Readies a link right after its Connect (its bounds, its mode, what goes out
// first); false when one of its steps failed.
using SettleStep = bool (*)(TCPSocket& link);

// The attempt loop of both connections. While attempts remain (`attempts` 0:
// without limit) and none has succeeded: one Connect, then `settle` on the
// new link. An attempt whose Connect or `settle` failed leaves the link
// closed and costs one indicator step at (1, 19), the pause, its growth, and
// one Receive on `drainLink` when given (the data is dropped). The service
// status names `peer` ("source", "caster") at every attempt and pause.
// Returns the number of the last attempt made; the link's `connected` tells
// whether it succeeded.
int RunAttemptLoop(const char* peer, TCPSocket& link, std::uint32_t address, int port, int attempts,
                   double& pauseMs, SettleStep settle, TCPSocket* drainLink);

// The give-up lines of a connection procedure: "ERROR :\tconnection to `peer`
// failed after ...", an empty line and "press enter".
void PrintGiveUpLines(const char* peer, int attempts, int retryInterval);

void ConnectSource(TCPSocket& link, std::uint32_t address, int port, int attempts,
                   int retryInterval);

#endif  // BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
