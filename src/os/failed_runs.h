// The count of a station's failed runs in a row, so that a station that keeps
// failing (a wrong password) waits longer between its runs instead of
// hammering the caster. It lives in a file of the directory that the service
// manager keeps for the station between its runs (RUNTIME_DIRECTORY); without
// one (a run by hand) the count is always 0 and nothing is written.
#ifndef BRINDLEWAGONER_OS_FAILED_RUNS_H_
#define BRINDLEWAGONER_OS_FAILED_RUNS_H_

// The file's name in the directory.
constexpr char kFailedRunsFile[] = "failed-runs";

// Where the count is kept from now on: the first of the colon-separated
// directories of `directories` (null or empty: nowhere). Main thread, before
// the other calls.
void UseFailedRunsDirectory(const char* directories);

// The count as the last run left it; 0 when there is none or it is unreadable.
int FailedRuns();

// This run failed: the count read at start, plus one.
void NoteFailedRun();

// This run relayed, or a user ended it: the count is 0 again. Costs no system
// call when it already is. Any thread, once the process is ending.
void ForgetFailedRuns();

#endif  // BRINDLEWAGONER_OS_FAILED_RUNS_H_
