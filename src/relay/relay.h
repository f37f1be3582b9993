// The relay supervisor: cycles of source connection, first-packet wait, caster
// login and relay passes, rebuilding both links after every failure. Works on
// the process-wide links and flags and shows what it does on the console it
// is handed; returns only when a connection procedure gave up.
#ifndef BRINDLEWAGONER_RELAY_RELAY_H_
#define BRINDLEWAGONER_RELAY_RELAY_H_

#include "os/process.h"
#include "os/run_config.h"

class Console;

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
// The most that is dropped from the source link after a login: more than the
// system's buffers of a link hold, so only a source that sends faster than it
// can be read meets it.
constexpr long kLoginDropLimitBytes = 16L << 20;

// How the first-packet wait of a cycle ended.
enum class FirstPacketResult {
  kArrived,  // a block is in the source link's buffer; it is not forwarded
  kSilence,  // 20 s without data
  kClosed,   // the source closed the link
};

// How a relay phase ended.
enum class RelayEnd {
  kDisconnect,    // the disconnect period has passed
  kSourceClosed,  // the source closed the link
  kSourceSilent,  // 20 s without data in one relay pass
  kCasterLost,    // a send to the caster failed or was short
};

// The phases of one cycle, in order; RunCycle strings them together.
//
// Polls the source link until its first block, silence or close.
FirstPacketResult WaitForFirstPacket(Console& console);
// Restarts the statistics period and forwards every block from the source to
// the caster until the phase ends. `disconnectSeconds` 0 means no forced
// disconnect.
RelayEnd RelayPasses(Console& console, int disconnectSeconds);
// The exits, one table for both: the status message, the protocol event, then
// the links and flags as each exit wants them. Each returns the pause at the
// head of the next cycle in ms; 0 when that cycle starts without one.
// EndFirstPacketWait takes a failed wait only (not kArrived).
int EndFirstPacketWait(Console& console, FirstPacketResult result);
int EndRelayPhase(Console& console, RelayEnd end);

// The pause before the first connection of a run that follows `failedRuns`
// failed runs in a row: none after none, then 30 s, doubled with every
// further failed run up to the relay's longest pause, 20 minutes.
constexpr int kFirstRunPauseMs = 30000;
constexpr int kLongestRunPauseMs = 1200000;
int RunPauseMs(int failedRuns);

// What RunCycle returns when a connection procedure gave up.
constexpr int kRunEnded = -1;

// One cycle: the pause `pauseMs` (none when 0), the source link when it is
// down, the first-packet wait, the caster link when it is down (then settled
// for relaying; a login accepted forgets the failed runs before it), the drop
// of what waited in the source link meanwhile, and the relay phase, up to its
// exit. Returns the next cycle's pause, or kRunEnded once a connection
// procedure gave up, with `*end` (when given) saying how the program ends.
int RunCycle(Console& console, const RunConfig& config, int pauseMs, ProgramEnd* end = nullptr);

// Cycles, starting with a pause of 1000 ms, until a connection procedure gives
// up; returns how the program ends then.
ProgramEnd RunRelay(Console& console, const RunConfig& config);

#endif  // BRINDLEWAGONER_RELAY_RELAY_H_
