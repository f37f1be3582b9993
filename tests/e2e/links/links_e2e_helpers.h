// Helpers of the end-to-end tests of the links: the relay's arguments, the
// indicator glyphs on a pipe, records as stored, and the wait for Return.
#ifndef BRINDLEWAGONER_TESTS_E2E_LINKS_LINKS_E2E_HELPERS_H_
#define BRINDLEWAGONER_TESTS_E2E_LINKS_LINKS_E2E_HELPERS_H_

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

using Args = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;

constexpr double kDeadlineSeconds = 10.0;
// How long a child waiting for Return is watched for an exit that must not come.
constexpr double kStillWaitingSeconds = 0.3;

// The relay of `source` to `caster` on 127.0.0.1 (mountpoint MOUNT, password
// pw).
Args RelayArgs(int sourcePort, int casterPort, const std::string& retry = "0:1");

// Seconds since `start`.
double Since(SteadyClock::time_point start);

// Whether `text` consists of exactly `count` indicator glyphs, in either
// character set.
bool IsGlyphs(const std::string& text, int count);

// A record as stored in the protocol file.
std::string StoredRecord(const std::string& message);

// The child waits for Return after it gave up: it does not end by itself, and
// one byte ends it with the status of an error that a later run may mend.
void ExpectWaitForReturnThenExit(ChildProcess& child);

#endif  // BRINDLEWAGONER_TESTS_E2E_LINKS_LINKS_E2E_HELPERS_H_
