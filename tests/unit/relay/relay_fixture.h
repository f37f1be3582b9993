// The fixture of the relay tests: fake sockets with a scripted source and a
// caster that accepts every login, a clock that notes the state of both links
// at every sleep, a pipe console and a protocol file of its own per test.
#ifndef BRINDLEWAGONER_TESTS_UNIT_RELAY_RELAY_FIXTURE_H_
#define BRINDLEWAGONER_TESTS_UNIT_RELAY_RELAY_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_socket_ops.h"
#include "os/run_config.h"
#include "string_sink.h"
#include "test_console.h"

constexpr int kSourcePort = 2101;
constexpr int kCasterPort = 2102;

// One sleep, with the time it began and whether each link was up then.
struct NotedSleep {
  int ms;
  double at;
  bool sourceUp;
  bool casterUp;
};

class NotingClock : public FakeClock {
 public:
  void SleepMs(int ms) override;
  std::vector<NotedSleep> noted;
};

// The messages of the records in a protocol file, in order; a failure is
// added when the file is not a sequence of whole records.
std::vector<std::string> ReadRecordMessages(const std::string& path);

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  FakePeer& Source() { return sockets.Peer(kSourcePort); }
  FakePeer& Caster() { return sockets.Peer(kCasterPort); }

  // Script verbs for the source link.
  void SourceSends(const std::string& bytes);
  void SourceQuiet(int reads);  // `reads` receives that find nothing
  void SourceCloses();
  // The first block and what waits in the link at the login, both dropped;
  // then a read that finds nothing, which ends the drop.
  void SourceStartsCycle();

  // Every byte the caster took after its login requests, in order.
  std::string Forwarded();
  std::vector<std::string> Events() { return ReadRecordMessages(protocolPath); }
  // The sleeps of `ms` noted so far.
  std::vector<NotedSleep> SleepsOf(int ms);

  RunConfig config;
  FakeSocketOps sockets;
  NotingClock clock;
  StringSink console{false, false};
  TestConsole screen;  // over `console`
  std::string protocolPath;
};

#endif  // BRINDLEWAGONER_TESTS_UNIT_RELAY_RELAY_FIXTURE_H_
