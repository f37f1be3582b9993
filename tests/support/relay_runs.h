// Relays side by side, each between a fake source and a fake caster of its
// own and with a directory of its own, so that the cases of a test run at
// once rather than one after another.
#ifndef BRINDLEWAGONER_TESTS_SUPPORT_RELAY_RUNS_H_
#define BRINDLEWAGONER_TESTS_SUPPORT_RELAY_RUNS_H_

#include <memory>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"

// One relay and its peers. A test's run derives from it for what it keeps of
// its case; the relay goes (killed if still running) before its directory and
// its peers.
struct RelayRun {
  FakeSource source;
  FakeCaster caster;
  TempDir dir;
  std::unique_ptr<ChildProcess> child;
};

// A `Run` for each of `items` in their order, which `start(item, run)` sets
// up and whose relay it starts.
template <typename Run, typename Items, typename Start>
std::vector<std::unique_ptr<Run>> StartRelayRuns(const Items& items, Start start) {
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& item : items) {
    auto run = std::make_unique<Run>();
    start(item, *run);
    runs.push_back(std::move(run));
  }
  return runs;
}

#endif  // BRINDLEWAGONER_TESTS_SUPPORT_RELAY_RUNS_H_
