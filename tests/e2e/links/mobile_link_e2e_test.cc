// The shipped binary over an emulated mobile uplink, in real time: the relay
// and a framed source in one network namespace, a framed caster in another,
// joined by two VDE switches on tap interfaces and a wirefilter between them
// that delays each packet by 150 ± 100 ms each way. Outages are nftables rules
// that drop everything arriving on both taps. The frames are numbered and
// checksummed (bench/frame.h), so the caster sees every loss, reordering and
// corruption, and how old each frame is. As root, with vde2 and nftables;
// skipped with the reason elsewhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "frame.h"
#include "links_e2e_helpers.h"
#include "net_namespace.h"

namespace {

constexpr char kStationAddress[] = "10.77.0.1";
constexpr char kCasterAddress[] = "10.77.0.2";
constexpr char kOneWayDelay[] = "150+100";  // ms, uniform
constexpr double kOneWayDelayMs = 150.0;
constexpr double kPollMs = 100.0;
constexpr int kFramesPerSecond = 10;

bool OnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A socket listening on `address`:0 inside network namespace `ns`: made on a
// thread that entered it, so the socket and every connection it accepts stay
// there. -1 on failure.
int ListenIn(const std::string& ns, const std::string& address) {
  int listener = -1;
  InNetNamespace(ns, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0) {
      listener = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  });
  return listener;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// Two namespaces, the station's and the caster's, each with a tap on its own
// VDE switch; a wirefilter joins the switches. Every name carries "mob" and
// the process id. Torn down on every path.
class EmulatedLink {
 public:
  EmulatedLink() {
    const std::string id = std::to_string(getpid());
    station_ = "mobS" + id;
    caster_ = "mobC" + id;
    for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
      if (!OnPath(tool)) {
        error_ = std::string(tool) + " is missing (Debian: iproute2, nftables, vde2)";
        return;
      }
    }
    if (geteuid() != 0) {
      error_ = "not root";
      return;
    }
    if (dir_.path().empty()) {
      error_ = "no temporary directory";
      return;
    }
    const std::string stationTap = "mobtS" + id, casterTap = "mobtC" + id;
    taps_ = {stationTap, casterTap};
    const std::vector<Args> steps = {
        {"netns", "add", station_},
        {"netns", "add", caster_},
        {"-n", station_, "tuntap", "add", "mode", "tap", "name", stationTap},
        {"-n", caster_, "tuntap", "add", "mode", "tap", "name", casterTap},
        {"-n", station_, "addr", "add", std::string(kStationAddress) + "/30", "dev", stationTap},
        {"-n", caster_, "addr", "add", std::string(kCasterAddress) + "/30", "dev", casterTap},
        {"-n", station_, "link", "set", stationTap, "up"},
        {"-n", caster_, "link", "set", casterTap, "up"},
        {"-n", station_, "link", "set", "lo", "up"},
    };
    if (!RunIpSteps(steps, kDeadlineSeconds, &error_)) return;
    // Each switch runs in its namespace, where its tap is, for as long as its
    // standard input stays open.
    const std::string stationSwitch = dir_.File("switchS"), casterSwitch = dir_.File("switchC");
    switches_.push_back(std::make_unique<ChildProcess>(
        "ip",
        Args{"netns", "exec", station_, "vde_switch", "-t", stationTap, "-s", stationSwitch}));
    switches_.push_back(std::make_unique<ChildProcess>(
        "ip", Args{"netns", "exec", caster_, "vde_switch", "-t", casterTap, "-s", casterSwitch}));
    struct stat st;
    if (!WaitUntil(
            [&] {
              return stat((stationSwitch + "/ctl").c_str(), &st) == 0 &&
                     stat((casterSwitch + "/ctl").c_str(), &st) == 0;
            },
            kDeadlineSeconds)) {
      error_ = "the VDE switches did not start: " + switches_[0]->ErrorOutput() +
               switches_[1]->ErrorOutput();
      return;
    }
    wire_ = std::make_unique<ChildProcess>(
        "wirefilter", Args{"-v", stationSwitch + ":" + casterSwitch, "-d", kOneWayDelay});
    made_ = true;
  }

  ~EmulatedLink() {
    wire_.reset();
    switches_.clear();
    RunToEnd("ip", {"netns", "del", station_}, kDeadlineSeconds);
    RunToEnd("ip", {"netns", "del", caster_}, kDeadlineSeconds);
  }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  const std::string& station() const { return station_; }
  const std::string& caster() const { return caster_; }

  // Starts or ends an outage: nothing that arrives on either tap gets in.
  bool SetOutage(bool on) {
    const std::string* nss[] = {&station_, &caster_};
    for (int i = 0; i < 2; ++i) {
      const std::string rule = on ? "add table inet mob_outage { chain input { type filter hook "
                                    "input priority 0 ; iifname \"" +
                                        taps_[i] + "\" drop ; } ; }"
                                  : std::string("delete table inet mob_outage");
      if (RunToEnd("ip", {"netns", "exec", *nss[i], "nft", rule}, kDeadlineSeconds) != 0)
        return false;
    }
    return true;
  }

 private:
  TempDir dir_;
  std::string station_, caster_;
  std::vector<std::string> taps_;
  std::vector<std::unique_ptr<ChildProcess>> switches_;
  std::unique_ptr<ChildProcess> wire_;
  std::string error_;
  bool made_ = false;
};

// The station's receiver: 10 frames a second of 200 to 1000 bytes to whoever
// connects (one connection at a time). A frame that finds the socket full is
// not sent at all, as a receiver's output would overflow: its number is
// skipped, which the caster counts as lost.
class FramedSource {
 public:
  explicit FramedSource(const std::string& ns) : listener_(ListenIn(ns, "127.0.0.1")) {
    if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~FramedSource() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool ready() const { return listener_ >= 0; }
  int port() const { return PortOf(listener_); }
  int connections() const { return connections_; }
  int skipped() const { return skipped_; }
  uint64_t framesSent() const { return framesSent_; }

 private:
  void Run() {
    std::mt19937 random(7);
    std::vector<uint8_t> frame(1000);
    FillPattern(frame.data(), frame.size(), 5);
    std::string pending;
    int fd = -1;
    uint64_t sequence = 0;
    uint64_t next = MonotonicNs();
    while (!stop_) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {fd, POLLIN, 0}};
      poll(p, fd >= 0 ? 2 : 1, 10);
      if (p[0].revents & POLLIN) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          if (fd >= 0) close(fd);
          fd = c;
          ++connections_;
          pending.clear();
        }
      }
      if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char junk[256];
        ssize_t n = recv(fd, junk, sizeof junk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          close(fd);
          fd = -1;
        }
      }
      const uint64_t now = MonotonicNs();
      if (now < next) continue;
      next += 1000000000ull / kFramesPerSecond;
      if (fd < 0) continue;
      if (!pending.empty()) Flush(fd, &pending);
      if (!pending.empty()) {
        ++sequence;
        ++skipped_;
        continue;
      }
      const size_t length = 200 + random() % 801;
      WriteFrame(frame.data(), length, 0, sequence++, now);
      pending.assign(reinterpret_cast<const char*>(frame.data()), length);
      Flush(fd, &pending);
      ++framesSent_;
    }
    if (fd >= 0) close(fd);
  }
  static void Flush(int fd, std::string* pending) {
    ssize_t n = send(fd, pending->data(), pending->size(), MSG_NOSIGNAL);
    if (n > 0) pending->erase(0, static_cast<size_t>(n));
  }

  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> skipped_{0};
  std::atomic<uint64_t> framesSent_{0};
  std::thread thread_;
};

// The caster: takes any login with "ICY 200 OK", then checks the frames as
// they come: loss, order and checksums, and each frame's age on arrival.
class FramedCaster {
 public:
  struct Login {
    uint64_t acceptedNs = 0;        // when the reply went out
    uint64_t firstFrameSentNs = 0;  // the send time of its first frame; 0: none yet
  };

  explicit FramedCaster(const std::string& ns) : listener_(ListenIn(ns, kCasterAddress)) {
    if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~FramedCaster() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool ready() const { return listener_ >= 0; }
  int port() const { return PortOf(listener_); }

  std::vector<Login> Logins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
  }
  FrameChecker::Totals Totals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checker_.totals();
  }
  uint64_t Frames() { return Totals().frames; }
  // The latencies of the frames so far, in ms; Clear starts again.
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latenciesMs_;
  }
  void ClearLatencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    latenciesMs_.clear();
  }
  // When the first frame arrived at or after `ns`; 0: none yet.
  uint64_t FirstArrivalAfter(uint64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(arrivalsNs_.begin(), arrivalsNs_.end(), ns);
    return it == arrivalsNs_.end() ? 0 : *it;
  }
  // Frames since the latest moment with none for a second.
  uint64_t SteadyFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steadyFrames_;
  }

 private:
  void Run() {
    int fd = -1;
    bool loggedIn = false;
    std::string request;
    uint64_t lastFrameNs = 0;
    while (!stop_) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {fd, POLLIN, 0}};
      poll(p, fd >= 0 ? 2 : 1, 50);
      if (p[0].revents & POLLIN) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (fd >= 0) {
            close(fd);
            checker_.EndConnection();
          }
          fd = c;
          loggedIn = false;
          request.clear();
          checker_.BeginConnection();
        }
      }
      if (fd < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!loggedIn) {
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) request.append(buf, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          static const char kOk[] = "ICY 200 OK\r\n";
          send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
          loggedIn = true;
          logins_.push_back({MonotonicNs(), 0});
          std::string rest = request.substr(end + 4);
          std::memcpy(checker_.Space(), rest.data(), rest.size());
          Commit(rest.size(), &lastFrameNs);
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          close(fd);
          fd = -1;
        }
        continue;
      }
      ssize_t n = recv(fd, checker_.Space(), checker_.SpaceBytes(), 0);
      if (n > 0) {
        Commit(static_cast<size_t>(n), &lastFrameNs);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        fd = -1;
        checker_.EndConnection();
      }
    }
    if (fd >= 0) close(fd);
  }
  // Under the lock.
  void Commit(size_t n, uint64_t* lastFrameNs) {
    const uint64_t now = MonotonicNs();
    checker_.Commit(n, [&](const FrameChecker::Frame& f) {
      if (!logins_.empty() && logins_.back().firstFrameSentNs == 0) {
        logins_.back().firstFrameSentNs = f.sendNs;
      }
      latenciesMs_.push_back(static_cast<double>(now - f.sendNs) * 1e-6);
      arrivalsNs_.push_back(now);
      steadyFrames_ = now - *lastFrameNs > 1000000000ull ? 1 : steadyFrames_ + 1;
      *lastFrameNs = now;
    });
  }

  int listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards everything below
  FrameChecker checker_;
  std::vector<Login> logins_;
  std::vector<double> latenciesMs_;
  std::vector<uint64_t> arrivalsNs_;
  uint64_t steadyFrames_ = 0;
  std::thread thread_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The link, its two peers and the relay between them.
struct MobileRun {
  EmulatedLink link;
  std::unique_ptr<FramedSource> source;
  std::unique_ptr<FramedCaster> caster;
  std::unique_ptr<ChildProcess> relay;

  // Empty when all is up; else why not.
  std::string Start() {
    if (!link.made()) return link.error();
    source = std::make_unique<FramedSource>(link.station());
    caster = std::make_unique<FramedCaster>(link.caster());
    if (!source->ready() || !caster->ready()) return "the peers could not listen";
    relay = std::make_unique<ChildProcess>(
        "ip",
        Args{"netns", "exec", link.station(), BinaryPath(), "-q", LoopbackAddress(source->port()),
             "-c", std::string(kCasterAddress) + ":" + std::to_string(caster->port()) + ":MOUNT:pw",
             "-r", "0:1"});
    return "";
  }
};

const char kSkipped[] =
    "the emulated link cannot be made here (root, iproute2, nftables and "
    "vde2 are needed): ";

class MobileLinkE2E : public ::testing::TestWithParam<int> {};

// Outages of 5, 10 and 15 s: TCP carries each of them; no new login, no new
// source connection, not one frame lost, reordered or damaged. Before them,
// the steady link's latency.
TEST_P(MobileLinkE2E, OutagesOfUpTo15SecondsCostNoReconnectAndNoFrame) {
  MobileRun run;
  const std::string error = run.Start();
  if (!run.link.made()) GTEST_SKIP() << kSkipped << error;
  ASSERT_EQ("", error);
  FramedCaster& caster = *run.caster;
  ASSERT_TRUE(WaitUntil([&] { return caster.SteadyFrames() >= 20; }, 30.0)) << run.relay->Output();

  // 15 s of the steady link: the link's one-way delay plus, on average, half
  // the relay's poll.
  caster.ClearLatencies();
  ASSERT_TRUE(WaitUntil([&] { return caster.Latencies().size() >= 150; }, 30.0));
  const double p50 = Median(caster.Latencies());
  EXPECT_NEAR(kOneWayDelayMs + kPollMs / 2, p50, 100.0);

  std::string disruptions;  // from the cut to the first frame after it
  for (int seconds : {5, 10, 15}) {
    SCOPED_TRACE(std::to_string(seconds) + "-s outage");
    const uint64_t before = caster.Frames();
    ASSERT_TRUE(run.link.SetOutage(true));
    const uint64_t cut = MonotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the outage itself
    ASSERT_TRUE(run.link.SetOutage(false));
    const uint64_t restored = MonotonicNs();
    // Back to the live edge: the backlog is through and frames flow again.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return caster.Frames() >= before + static_cast<uint64_t>(seconds * kFramesPerSecond) &&
                 caster.Latencies().back() < 1000.0;
        },
        2.0 * seconds + 20.0))
        << run.relay->Output();
    // The first retransmission that got through after the outage.
    disruptions += " " + std::to_string(seconds) +
                   " s: " + std::to_string((caster.FirstArrivalAfter(restored) - cut) / 1000000) +
                   " ms;";
  }
  const FrameChecker::Totals totals = caster.Totals();
  EXPECT_EQ(1u, caster.Logins().size());
  EXPECT_EQ(1, run.source->connections());
  EXPECT_EQ(0, run.source->skipped());
  EXPECT_EQ(0u, totals.lostFrames);
  EXPECT_EQ(0u, totals.reordered);
  EXPECT_EQ(0u, totals.corruptEvents);
  EXPECT_EQ(std::string::npos, run.relay->Output().find("ERROR")) << run.relay->Output();
  std::printf("steady latency p50 %.0f ms; %llu frames; from the cut to the next frame:%s\n", p50,
              static_cast<unsigned long long>(totals.frames), disruptions.c_str());
}

// Five runs side by side, each on its own link.
INSTANTIATE_TEST_SUITE_P(Runs, MobileLinkE2E, ::testing::Range(1, 6));

// The caster cannot be reached for 60 s from the start: the relay retries
// while the source link fills. After the login the caster gets fresh frames
// only: the first was sent after the login was accepted.
TEST(MobileLinkLoginE2E, AfterA60SecondOutageTheFirstFrameIsYoungerThanTheLogin) {
  MobileRun run;
  if (!run.link.made()) GTEST_SKIP() << kSkipped << run.link.error();
  ASSERT_TRUE(run.link.SetOutage(true));
  const std::string error = run.Start();
  ASSERT_EQ("", error);
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the outage itself
  ASSERT_TRUE(run.link.SetOutage(false));
  FramedCaster& caster = *run.caster;
  // The connect attempt under way gives up 21 s after it began at most.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<FramedCaster::Login> logins = caster.Logins();
        return !logins.empty() && logins[0].firstFrameSentNs != 0;
      },
      40.0))
      << run.relay->Output();
  const FramedCaster::Login login = caster.Logins()[0];
  EXPECT_GT(login.firstFrameSentNs, login.acceptedNs)
      << "the first frame was sent "
      << static_cast<double>(static_cast<int64_t>(login.acceptedNs - login.firstFrameSentNs)) * 1e-9
      << " s before the login";
  // And from there on the stream is whole.
  ASSERT_TRUE(WaitUntil([&] { return caster.SteadyFrames() >= 20; }, 10.0));
  EXPECT_EQ(0u, caster.Totals().lostFrames);
  EXPECT_EQ(0u, caster.Totals().corruptEvents);
}

}  // namespace
