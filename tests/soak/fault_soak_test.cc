// The fault soak: the relay with the fast clock between a fake source and a
// fake caster that misbehave in turn (refuse, accept then close, reset, fall
// silent, trickle one byte at a time, stop reading, answer garbage or
// nothing), for many reconnect cycles. Across the cycles the relay's open
// descriptors, threads and resident memory stay flat, and the bytes each
// accepted caster connection gets are one contiguous piece of the seeded
// stream the source sent on that cycle.
//
// BRINDLEWAGONER_SOAK_CYCLES sets the number of cycles (default 1000),
// BRINDLEWAGONER_SOAK_SEED the order of the misbehaviours.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "watched_relay.h"

namespace {

#ifdef BRINDLEWAGONER_SANITIZED
constexpr bool kSanitized = true;
constexpr double kSlowdown = 4.0;
#else
constexpr bool kSanitized = false;
constexpr double kSlowdown = 1.0;
#endif

constexpr int kDefaultCycles = 1000;
constexpr uint32_t kDefaultSeed = 20240611;
// Peers are made anew after this many cycles: they keep every connection.
constexpr int kSegmentCycles = 500;
constexpr double kStepDeadlineSeconds = 15.0 * kSlowdown;
constexpr int kCasterReceiveBufferBytes = 4096;
constexpr size_t kStreamBytes = 60000;
constexpr size_t kChunkBytes = 2000;
constexpr int kChunkPauseMs = 1;
constexpr size_t kTrickleBytes = 120;
constexpr size_t kFastChunkBytes = 16384;
const char kMountpoint[] = "SOAK";
const char kPassword[] = "soak-pw";
const char kInitialString[] = "\r\nB\r\n";
const char kLoginRequest[] =
    "SOURCE soak-pw /SOAK\r\nSource-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n";

// Compared: the first stretch of cycles (after a warm-up) with the last.
constexpr double kWarmUpShare = 0.05;
constexpr double kStretchShare = 0.10;
constexpr int kFdTolerance = 2;
constexpr long kRssToleranceKb = 1024;

enum class Kind {
  kStreamThenClose,    // the source streams, then closes
  kTrickleThenClose,   // the source sends one byte at a time, then closes
  kStreamThenReset,    // the source streams, then resets
  kStreamThenSilence,  // the source streams, then falls silent
  kCloseAtOnce,        // the source closes before the first packet
  kResetAtOnce,        // the source resets before the first packet
  kSilentAtOnce,       // the source never sends
  kSourceRefuses,      // the source refuses, then streams and closes
  kCasterRefuses,      // the caster refuses, then accepts
  kCasterHalfCloses,   // the caster accepts, ends its side, reads on
  kCasterResetsAfterLogin,
  kCasterStopsReading,
  kLoginRefused,  // no reply and close / garbage / silence / a reply byte by byte
};

struct KindInfo {
  Kind kind;
  const char* name;
  int weight;  // cycles of this kind per round of 40
};

constexpr KindInfo kKinds[] = {
    {Kind::kStreamThenClose, "stream, close", 9},
    {Kind::kTrickleThenClose, "trickle, close", 2},
    {Kind::kStreamThenReset, "stream, reset", 4},
    {Kind::kStreamThenSilence, "stream, silence", 2},
    {Kind::kCloseAtOnce, "close at once", 4},
    {Kind::kResetAtOnce, "reset at once", 2},
    {Kind::kSilentAtOnce, "silent at once", 1},
    {Kind::kSourceRefuses, "source refuses", 4},
    {Kind::kCasterRefuses, "caster refuses", 4},
    {Kind::kCasterHalfCloses, "caster half-closes", 2},
    {Kind::kCasterResetsAfterLogin, "caster resets", 2},
    {Kind::kCasterStopsReading, "caster stops reading", 1},
    {Kind::kLoginRefused, "login refused", 3},
};

const char* NameOf(Kind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// What the bytes at the caster must be, beyond one piece of the stream.
enum class Forwarded {
  kNothing,      // no caster connection in this cycle
  kPiece,        // some contiguous piece (possibly empty)
  kWholeTail,    // everything from some point of the stream to its end
  kNonEmptyTail  // the same, and not empty
};

struct Cycle {
  Kind kind;
  uint32_t seed;
  int variant;  // of kLoginRefused
};

struct Expectation {
  SourceScript source;
  std::vector<CasterScript> casters;  // one per caster connection of the cycle
  Forwarded forwarded;
};

// A refusal in pieces, one byte at a time: read whole, to its line feed.
CasterScript RefuseByteByByte() {
  CasterScript s;
  s.reply.clear();
  for (char c : std::string("ERROR - Bad Password\r\n")) s.reply.push_back(std::string(1, c));
  s.piecePauseMs = 2;
  return s;
}

// Accepts, and resets once the first relayed bytes are in: the reset cannot
// overtake the acceptance.
CasterScript ResetAfterLogin() {
  return CasterScript::Reply("ICY 200 OK\r\n", CasterScript::After::kResetOnData);
}

Expectation ExpectationFor(const Cycle& c) {
  using End = SourceScript::End;
  const SourceScript streamThenClose =
      SourceScript::Stream(c.seed, kStreamBytes, kChunkBytes, kChunkPauseMs, End::kClose);
  switch (c.kind) {
    case Kind::kStreamThenClose:
    case Kind::kSourceRefuses:
      return {streamThenClose, {CasterScript::Accept()}, Forwarded::kNonEmptyTail};
    case Kind::kTrickleThenClose:
      return {SourceScript::Stream(c.seed, kTrickleBytes, 1, kChunkPauseMs, End::kClose),
              {CasterScript::Accept()},
              Forwarded::kNonEmptyTail};
    case Kind::kStreamThenReset:
      // A reset takes unread bytes with it: the source resets only once the
      // caster has the login, so the relay has read the first packet (the
      // peers add that gate).
      return {SourceScript::SendPieces({StreamBytes(c.seed, 0, kStreamBytes)}, 0, End::kReset),
              {CasterScript::Accept()},
              Forwarded::kPiece};
    case Kind::kStreamThenSilence:
      return {
          SourceScript::Stream(c.seed, kStreamBytes, kChunkBytes, kChunkPauseMs, End::kStayOpen),
          {CasterScript::Accept()},
          Forwarded::kNonEmptyTail};
    case Kind::kCloseAtOnce:
      return {SourceScript::CloseAtOnce(), {}, Forwarded::kNothing};
    case Kind::kResetAtOnce:
      return {SourceScript::Reset(), {}, Forwarded::kNothing};
    case Kind::kSilentAtOnce:
      return {SourceScript::Silent(), {}, Forwarded::kNothing};
    case Kind::kCasterRefuses:
      // Each refused attempt drops one read of the source, so the tail may be empty.
      return {streamThenClose, {CasterScript::Accept()}, Forwarded::kWholeTail};
    case Kind::kCasterHalfCloses:
      return {streamThenClose, {CasterScript::AcceptThenClose()}, Forwarded::kNonEmptyTail};
    case Kind::kCasterResetsAfterLogin:
      return {streamThenClose, {ResetAfterLogin()}, Forwarded::kPiece};
    case Kind::kCasterStopsReading:
      // Endless and as fast as it goes, to fill the buffers soon.
      return {SourceScript::Stream(c.seed, 0, kFastChunkBytes, 0, End::kStayOpen),
              {CasterScript::AcceptThenStopReading()},
              Forwarded::kPiece};
    case Kind::kLoginRefused: {
      const CasterScript refusals[] = {CasterScript::CloseWithoutReply(), CasterScript::Garbage(),
                                       CasterScript::Silent(), RefuseByteByByte()};
      // What waited in the source link during the refused login is dropped
      // after the accepted one, so the tail may be empty.
      return {streamThenClose,
              {refusals[c.variant % 4], CasterScript::Accept()},
              Forwarded::kWholeTail};
    }
  }
  return {};
}

// Rounds of 40 cycles holding every kind by its weight, each round shuffled.
std::vector<Cycle> MakePlan(int cycles, uint32_t seed) {
  std::vector<Kind> round;
  for (const KindInfo& k : kKinds) round.insert(round.end(), k.weight, k.kind);
  std::mt19937 random(seed);
  std::vector<Cycle> plan;
  int loginVariant = 0;
  while (static_cast<int>(plan.size()) < cycles) {
    std::shuffle(round.begin(), round.end(), random);
    for (Kind kind : round) {
      if (static_cast<int>(plan.size()) == cycles) break;
      Cycle c{kind, static_cast<uint32_t>(seed + plan.size() + 1), 0};
      if (kind == Kind::kLoginRefused) c.variant = loginVariant++;
      plan.push_back(c);
    }
  }
  return plan;
}

struct Sample {
  int fds = -1;
  long rssKb = -1;
  int threads = -1;
};

Sample SampleProcess(pid_t pid) {
  Sample s;
  s.fds = CountOpenFds(pid);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) s.rssKb = std::atol(line.c_str() + 6);
    if (line.compare(0, 8, "Threads:") == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

long Median(std::vector<long> values) {
  if (values.empty()) return -1;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// Drives the cycles one after the other: sets the peers' scripts ahead of
// the relay, waits for each step of a cycle as the peers and the relay's
// output show it, and checks the bytes of every finished cycle.
class FaultSoak {
 public:
  explicit FaultSoak(std::vector<Cycle> plan) : plan_(std::move(plan)) {}

  void Run() {
    MakePeers(0);
    ASSERT_TRUE(source_->bound() && caster_->bound());
    sourcePort_ = source_->port();
    casterPort_ = caster_->port();
    relay_ = std::make_unique<WatchedRelay>(
        FastClockBinaryPath(),
        std::vector<std::string>{
            "-q", "127.0.0.1:" + std::to_string(sourcePort_), "-c",
            "127.0.0.1:" + std::to_string(casterPort_) + ":" + kMountpoint + ":" + kPassword, "-r",
            "0:1", "-p", dir_.File("protocol.txt")});
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < static_cast<int>(plan_.size()); ++k) {
      const auto cycleStart = std::chrono::steady_clock::now();
      if (!RunCycle(k)) return;
      auto& [count, cycleSeconds] = kindCounts_[NameOf(plan_[k].kind)];
      ++count;
      cycleSeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - cycleStart).count();
      samples_.push_back(SampleProcess(relay_->pid()));
      if ((k + 1) % kSegmentCycles == 0 && k + 1 < static_cast<int>(plan_.size())) {
        MakePeers(k + 1);
        ASSERT_TRUE(source_->bound() && caster_->bound()) << "ports taken after cycle " << k;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu cycles in %.1f s (%.0f ms each)\n", plan_.size(), seconds,
                1000.0 * seconds / plan_.size());
    for (const auto& [name, stats] : kindCounts_) {
      std::printf("  %5d  %-22s %4.0f ms each\n", stats.first, name.c_str(),
                  1000.0 * stats.second / stats.first);
    }

    CheckFlat();
    int exitCode = -1;
    ASSERT_TRUE(relay_->StopWith(SIGTERM, 10.0 * kSlowdown, &exitCode));
    EXPECT_EQ(exitCode, 0) << relay_->ErrorOutput();
    EXPECT_EQ(relay_->ErrorOutput().find("Sanitizer"), std::string::npos) << relay_->ErrorOutput();
    CheckProtocolCounts();
  }

 private:
  // Peers on the relay's ports (ephemeral ones the first time), listening
  // unless cycle `next` begins with a refusal.
  void MakePeers(int next) {
    source_.reset();
    caster_.reset();
    sourceBase_ = 0;
    casterBase_ = 0;
    const bool sourceListens = plan_[next].kind != Kind::kSourceRefuses;
    const bool casterListens = plan_[next].kind != Kind::kCasterRefuses;
    // A port just let go may be taken for a moment by a connection's end.
    WaitUntil(
        [&] {
          source_ = std::make_unique<FakeSource>(sourcePort_, sourceListens);
          return source_->bound();
        },
        5.0);
    WaitUntil(
        [&] {
          caster_ =
              std::make_unique<FakeCaster>(casterPort_, kCasterReceiveBufferBytes, casterListens);
          return caster_->bound();
        },
        5.0);
    // Scripts by connection index for the whole segment: each cycle makes
    // exactly one source connection and a known number of caster connections.
    int s = 0, c = 0;
    for (int k = next; k < std::min<int>(next + kSegmentCycles, plan_.size()); ++k) {
      Expectation e = ExpectationFor(plan_[k]);
      if (plan_[k].kind == Kind::kStreamThenReset) {
        e.source.gate = [caster = caster_.get(), login = c] {
          return !caster->Request(login).empty();
        };
      }
      source_->SetScriptFor(s++, e.source);
      for (const CasterScript& script : e.casters) caster_->SetScriptFor(c++, script);
    }
  }

  bool Fail(int k, const std::string& what) {
    const Cycle& c = plan_[k];
    WatchedRelay::Marks m = relay_->marks();
    ADD_FAILURE() << "cycle " << k << " (" << NameOf(c.kind) << ", variant " << c.variant
                  << "): " << what << "\nmarks: source " << m.sourceConnects << ", caster "
                  << m.casterConnects << ", steps " << m.stepsSinceMark
                  << "\nrelay running: " << relay_->Running() << "\noutput tail:\n"
                  << relay_->OutputTail() << "\nstandard error:\n"
                  << relay_->ErrorOutput();
    return false;
  }

  bool WaitMarks(const std::function<bool(const WatchedRelay::Marks&)>& condition) {
    return relay_->WaitForMarks(condition, kStepDeadlineSeconds);
  }

  bool RunCycle(int k) {
    const Cycle& cycle = plan_[k];
    const Expectation e = ExpectationFor(cycle);
    const bool lastOfSegment = (k + 1) % kSegmentCycles == 0;
    const bool hasNext = k + 1 < static_cast<int>(plan_.size());
    const int si = sourceBase_;
    const int cj = casterBase_;
    const int casterCount = static_cast<int>(e.casters.size());

    if (cycle.kind == Kind::kSourceRefuses) {
      // Two refused attempts of this cycle's source connection, then accept.
      if (!WaitMarks([&](const WatchedRelay::Marks& m) {
            return m.sourceConnects >= k + 1 && m.stepsSinceMark >= 2;
          })) {
        return Fail(k, "no refused source attempts");
      }
      source_->StartListening();
    }
    if (!source_->WaitForConnections(si + 1, kStepDeadlineSeconds)) {
      return Fail(k, "the relay did not connect the source");
    }
    // The relay connects the source again only in the next cycle. After the
    // last cycle it finds the source refusing until it is stopped.
    if (!hasNext || lastOfSegment || plan_[k + 1].kind == Kind::kSourceRefuses) {
      source_->StopListening();
    }
    if (cycle.kind == Kind::kCasterRefuses) {
      if (!WaitMarks([&](const WatchedRelay::Marks& m) {
            return m.casterConnects >= loginTries_ + 1 && m.stepsSinceMark >= 2;
          })) {
        return Fail(k, "no refused caster attempts");
      }
      caster_->StartListening();
    }
    if (casterCount > 0 && !caster_->WaitForConnections(cj + casterCount, kStepDeadlineSeconds)) {
      return Fail(
          k, "the relay did not log in to the caster " + std::to_string(casterCount) + " time(s)");
    }
    if (hasNext && (lastOfSegment || plan_[k + 1].kind == Kind::kCasterRefuses)) {
      caster_->StopListening();
    }
    // The cycle is over once the relay connects the source again.
    if (!WaitMarks([&](const WatchedRelay::Marks& m) { return m.sourceConnects >= k + 2; })) {
      return Fail(k, "the cycle did not end");
    }
    // Counted in the relay's output, which the next cycle cannot change.
    const int loginTries = relay_->CasterConnectsBeforeSourceMark(k + 2) -
                           relay_->CasterConnectsBeforeSourceMark(k + 1);
    if (loginTries != casterCount) {
      return Fail(k, "login tries: " + std::to_string(loginTries) + ", expected " +
                         std::to_string(casterCount));
    }
    sourceBase_ = si + 1;
    casterBase_ = cj + casterCount;
    loginTries_ += casterCount;
    return CheckBytes(k, e, si, cj, casterCount);
  }

  bool CheckBytes(int k, const Expectation& e, int si, int cj, int casterCount) {
    const std::string toSource = source_->Received(si);
    if (toSource.size() > 5 || std::string(kInitialString).compare(0, toSource.size(), toSource)) {
      return Fail(k, "the source got more than the initial string");
    }
    for (int c = cj; c < cj + casterCount; ++c) {
      // The record is whole once the relay has closed the connection; a
      // caster that stopped reading or reset its end never sees that close.
      const bool mayNeverSeeClose = plan_[k].kind == Kind::kCasterStopsReading ||
                                    plan_[k].kind == Kind::kCasterResetsAfterLogin;
      if (c + 1 == cj + casterCount && !mayNeverSeeClose &&
          !caster_->WaitForPeerClose(c, kStepDeadlineSeconds)) {
        return Fail(k, "the relay kept caster connection " + std::to_string(c) + " open");
      }
      if (caster_->Request(c) != kLoginRequest) {
        return Fail(k, "login request: \"" + caster_->Request(c) + "\"");
      }
      if (c + 1 < cj + casterCount && !caster_->Received(c).empty()) {
        return Fail(k, "data sent after a refused login");
      }
    }
    if (e.forwarded == Forwarded::kNothing) return true;

    const std::string sent = source_->Sent(si);
    const std::string got = caster_->Received(cj + casterCount - 1);
    totalForwarded_ += got.size();
    size_t at =
        got.empty() ? sent.size() : sent.find(got.substr(0, std::min<size_t>(64, got.size())));
    while (at != std::string::npos && sent.compare(at, got.size(), got) != 0) {
      at = sent.find(got.substr(0, std::min<size_t>(64, got.size())), at + 1);
    }
    if (at == std::string::npos) {
      return Fail(k, "the caster got " + std::to_string(got.size()) +
                         " bytes that are no contiguous piece of the " +
                         std::to_string(sent.size()) + " bytes sent");
    }
    if (got != StreamBytes(plan_[k].seed, at, got.size())) {
      return Fail(k, "the caster's bytes are not the seeded stream");
    }
    const bool tail =
        e.forwarded == Forwarded::kWholeTail || e.forwarded == Forwarded::kNonEmptyTail;
    if (tail && at + got.size() != sent.size()) {
      return Fail(k, "the caster's piece ends " + std::to_string(sent.size() - at - got.size()) +
                         " bytes before the end of the stream");
    }
    if (e.forwarded == Forwarded::kNonEmptyTail && got.empty()) {
      return Fail(k, "nothing reached the caster");
    }
    return true;
  }

  // The first stretch of cycles after the warm-up against the last one.
  void CheckFlat() {
    const size_t n = samples_.size();
    const size_t warmUp = static_cast<size_t>(n * kWarmUpShare);
    const size_t stretch = std::max<size_t>(1, static_cast<size_t>(n * kStretchShare));
    ASSERT_GE(n, warmUp + 2 * stretch);
    int firstFds = 0, lastFds = 0, firstThreads = 0, lastThreads = 0;
    std::vector<long> firstRss, lastRss;
    for (size_t i = warmUp; i < warmUp + stretch; ++i) {
      firstFds = std::max(firstFds, samples_[i].fds);
      firstThreads = std::max(firstThreads, samples_[i].threads);
      firstRss.push_back(samples_[i].rssKb);
    }
    for (size_t i = n - stretch; i < n; ++i) {
      lastFds = std::max(lastFds, samples_[i].fds);
      lastThreads = std::max(lastThreads, samples_[i].threads);
      lastRss.push_back(samples_[i].rssKb);
    }
    std::printf("descriptors %d -> %d, threads %d -> %d, resident %ld -> %ld KiB\n", firstFds,
                lastFds, firstThreads, lastThreads, Median(firstRss), Median(lastRss));
    EXPECT_GT(firstFds, 0);
    EXPECT_LE(lastFds, firstFds + kFdTolerance) << "descriptors grow across the cycles";
    EXPECT_LE(lastThreads, firstThreads) << "threads grow across the cycles";
    // The sanitizers' allocators hold freed memory back on purpose.
    if (!kSanitized) {
      EXPECT_LE(Median(lastRss), Median(firstRss) + kRssToleranceKb)
          << "resident memory grows across the cycles";
    }
    EXPECT_GT(totalForwarded_, 0u);
  }

  // One record per connection the peers accepted, none lost, none doubled.
  void CheckProtocolCounts() {
    const std::string text = ReadWholeFile(dir_.File("protocol.txt"));
    EXPECT_EQ(CountOf(text, "\tsource connection successful\r\n"), plan_.size());
    EXPECT_EQ(CountOf(text, "\tcaster connection successful\r\n"),
              static_cast<size_t>(loginTries_));
    const std::string end = "\tprogram terminated by user\r\n\r\n";
    EXPECT_TRUE(text.size() >= end.size() &&
                text.compare(text.size() - end.size(), end.size(), end) == 0);
  }

  std::vector<Cycle> plan_;
  TempDir dir_;
  std::unique_ptr<FakeSource> source_;
  std::unique_ptr<FakeCaster> caster_;
  std::unique_ptr<WatchedRelay> relay_;
  int sourcePort_ = 0;
  int casterPort_ = 0;
  int sourceBase_ = 0;  // connections of the current peers before this cycle
  int casterBase_ = 0;
  int loginTries_ = 0;  // caster connections over the whole run
  size_t totalForwarded_ = 0;
  std::vector<Sample> samples_;
  std::map<std::string, std::pair<int, double>> kindCounts_;  // cycles, seconds
};

TEST(FaultSoakTest, RelayStaysFlatAndForwardsContiguousPiecesWhilePeersMisbehaveInTurn) {
  const int cycles = static_cast<int>(EnvNumber("BRINDLEWAGONER_SOAK_CYCLES", kDefaultCycles));
  const uint32_t seed = static_cast<uint32_t>(EnvNumber("BRINDLEWAGONER_SOAK_SEED", kDefaultSeed));
  ASSERT_GE(cycles, 40);
  std::printf("%d cycles, seed %u\n", cycles, seed);
  FaultSoak soak(MakePlan(cycles, seed));
  soak.Run();
}

}  // namespace
