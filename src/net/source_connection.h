// The source connection: connects the source link with the retry policy, shows
// progress and outcome, records them, sends the initial string and switches the
// link to non-blocking mode. Returns only with the link up; ends the process
// when a limited number of attempts runs out.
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

void ConnectSource(TCPSocket& link, const std::string& host, int port,
                   std::atomic<bool>& connected, int attempts, int retryInterval,
                   bool protocolOn);

#endif  // BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
