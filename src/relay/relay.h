// The relay supervisor: cycles of source connection, first-packet wait, caster
// login and relay passes, rebuilding both links after every failure. Works on
// the process-wide links and flags; never returns.
#ifndef BRINDLEWAGONER_RELAY_RELAY_H_
#define BRINDLEWAGONER_RELAY_RELAY_H_

#include "config/run_config.h"

// Pauses at the head of a cycle, in ms.
constexpr int kStartPauseMs = 1000;
constexpr int kFirstPacketExitPauseMs = 10000;
constexpr int kDisconnectPauseMs = 5000;
// Pauses with both links still open after a lost link, in ms.
constexpr int kSourceExitPauseMs = 10000;
constexpr int kCasterExitPauseMs = 20000;
// Silence after which the source counts as lost, in seconds.
constexpr double kSilenceLimitSeconds = 20.0;
// Sleep between polls of the non-blocking source link, in ms.
constexpr int kPollMs = 100;

[[noreturn]] void RunRelay(const RunConfig& config);

#endif  // BRINDLEWAGONER_RELAY_RELAY_H_
