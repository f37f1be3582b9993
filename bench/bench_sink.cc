// The benchmark's sink. Either a caster-like TCP server on 127.0.0.1 that
// takes an NTRIP version 1 "SOURCE" login, answers "ICY 200 OK" and then
// reads the relayed stream (--listen), or a plain client of the source for the
// direct path (--connect). Every byte read goes through the FrameChecker:
// frames are checked for preamble, length and checksum, and their sequence
// numbers for loss and order. It measures
//   - the delivered rate over a window that starts `--window-start` seconds
//     after the first valid frame and lasts `--window` seconds, with the CPU
//     time (utime + stime) that the processes of `--cpu NAME=PID` and the sink
//     itself spent in the same window;
//   - with --latency-file, the latency of every frame: the time the read that
//     completed it returned, minus the send time in the frame.
// It runs until SIGTERM (or --max-seconds) and then writes its report, after
// comparing the last sequence numbers with the source's report, if given.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "frame.h"
#include "net_util.h"
#include "options.h"
#include "proc_stats.h"

namespace {

const char kUsage[] =
    "bench_sink (--listen PORT [--port-file F] --login PASSWORD:MOUNTPOINT | --connect PORT)\n"
    "  [--window-start S] [--window S] [--cpu NAME=PID|NAME=@PIDFILE]... [--latency-file F]\n"
    "  [--first-frame-file F] [--source-report F] [--source-counter F] [--report F]\n"
    "  [--max-seconds S]";

constexpr size_t kMaxRequestBytes = 4096;

struct Watched {
  std::string name;
  std::string pidText;  // a number, or "@FILE": the number in FILE, read when needed
  ProcSample first, last;
  pid_t Pid() const {
    std::string text = pidText;
    if (!text.empty() && text[0] == '@') {
      std::ifstream in(text.substr(1));
      text.clear();
      in >> text;
    }
    return static_cast<pid_t>(std::atol(text.c_str()));
  }
};

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  if (rank < 1) rank = 1;
  return sorted[rank - 1];
}

std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

class Sink {
 public:
  explicit Sink(const Options& o)
      : windowStartNs_(static_cast<uint64_t>(o.Number("window-start", 2) * 1e9)),
        windowNs_(static_cast<uint64_t>(o.Number("window", 10) * 1e9)),
        maxNs_(static_cast<uint64_t>(o.Number("max-seconds", 600) * 1e9)),
        latency_(o.Has("latency-file")) {
    if (o.Has("login")) {
      const std::string login = o.Text("login");
      const size_t colon = login.rfind(':');
      if (colon == std::string::npos) o.Fail("--login needs PASSWORD:MOUNTPOINT");
      // Casters take the mountpoint with or without the slash; so does the
      // sink (str2str sends it without).
      expectedRequestLine_ = "SOURCE " + login.substr(0, colon) + " /" + login.substr(colon + 1);
      expectedRequestLineNoSlash_ =
          "SOURCE " + login.substr(0, colon) + " " + login.substr(colon + 1);
    }
    for (const std::string& w : o.All("cpu")) {
      const size_t eq = w.find('=');
      if (eq == std::string::npos) o.Fail("--cpu needs NAME=PID");
      watched_.push_back({w.substr(0, eq), w.substr(eq + 1), {}, {}});
    }
    watched_.push_back({"sink", std::to_string(getpid()), {}, {}});
    firstFramePath_ = o.Text("first-frame-file");
  }

  // Serves connections accepted on `listenFd` (login mode), or the one
  // connection `fd` (direct mode), until stopped.
  void Run(int listenFd, int fd, volatile std::sig_atomic_t* stop) {
    const uint64_t start = MonotonicNs();
    if (fd >= 0) Begin(fd, false);
    while (*stop == 0 && MonotonicNs() - start < maxNs_) {
      pollfd fds[2] = {{conn_, POLLIN, 0}, {listenFd, POLLIN, 0}};
      int r = poll(fds, listenFd >= 0 ? 2 : 1, 100);
      const uint64_t now = MonotonicNs();
      CheckWindow(now);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) Begin(c, true);
      }
      if (conn_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) ReadAvailable();
    }
    if (conn_ >= 0) End();
  }

  std::string Report(const std::string& sourceReportPath) {
    const FrameChecker::Totals& t = checker_.totals();
    std::string r;
    auto add = [&r](const std::string& k, const std::string& v) { r += k + "=" + v + "\n"; };
    auto num = [](double v) {
      char b[64];
      std::snprintf(b, sizeof b, "%.6g", v);
      return std::string(b);
    };
    add("connections", std::to_string(t.connections));
    add("logins_ok", std::to_string(loginsOk_));
    add("logins_bad", std::to_string(loginsBad_));
    if (!requestText_.empty()) add("login_request", requestText_);
    add("frames", std::to_string(t.frames));
    add("frame_bytes", std::to_string(t.frameBytes));
    add("bytes_received", std::to_string(bytesReceived_));
    add("dropped_at_connect", std::to_string(t.droppedAtConnect));
    add("start_skipped_bytes", std::to_string(t.startSkippedBytes));
    add("lost", std::to_string(t.lostFrames));
    add("reordered", std::to_string(t.reordered));
    add("corrupt_events", std::to_string(t.corruptEvents));
    add("corrupt_bytes", std::to_string(t.corruptBytes));
    add("truncated_bytes", std::to_string(t.truncatedBytes));

    // Frames the source sent that never arrived after the last one seen
    // ("tail"), and streams of which nothing arrived at all.
    if (!sourceReportPath.empty()) {
      auto src = ReadKeyValues(sourceReportPath);
      const long streams = src.count("streams") ? std::stol(src["streams"]) : 0;
      uint64_t tail = 0, unseen = 0;
      for (long s = 0; s < streams; ++s) {
        const std::string key = "stream." + std::to_string(s) + ".frames";
        const uint64_t sent = src.count(key) ? std::stoull(src[key]) : 0;
        auto it = checker_.lastSequence().find(static_cast<uint32_t>(s));
        if (it == checker_.lastSequence().end()) {
          unseen += sent;
        } else if (sent > it->second + 1) {
          tail += sent - it->second - 1;
        }
      }
      add("source_done", src.count("done") ? src["done"] : "0");
      add("source_frames_sent", src.count("frames_sent") ? src["frames_sent"] : "0");
      add("source_streams", std::to_string(streams));
      add("undelivered_tail", std::to_string(tail));
      add("streams_never_seen_frames", std::to_string(unseen));
    }

    if (windowDone_) {
      const double seconds = static_cast<double>(windowEndNs_ - windowBeginNs_) * 1e-9;
      const double bytes = static_cast<double>(windowEndBytes_ - windowBeginBytes_);
      add("window_seconds", num(seconds));
      add("window_bytes", num(bytes));
      add("mb_per_s", num(bytes / seconds / 1e6));
      // What the source sent in the same window: about what the relay read.
      const double sent = static_cast<double>(windowEndSent_ - windowBeginSent_);
      if (sourceCounter_ != nullptr) add("source_mb_per_s", num(sent / seconds / 1e6));
      for (const Watched& w : watched_) {
        const double cpu = w.last.cpuSeconds - w.first.cpuSeconds;
        add("cpu_" + w.name + "_s", num(cpu));
        add("cpu_" + w.name + "_s_per_gb", num(cpu / (bytes / 1e9)));
        const double sched = w.last.schedSeconds - w.first.schedSeconds;
        add("sched_" + w.name + "_s_per_gb", num(sched / (bytes / 1e9)));
        if (sourceCounter_ != nullptr) {
          add("cpu_" + w.name + "_s_per_gb_sent", num(cpu / (sent / 1e9)));
        }
      }
    } else {
      add("window_seconds", "0");
    }

    if (latency_) {
      std::vector<double> sorted = latenciesMs_;
      std::sort(sorted.begin(), sorted.end());
      add("latency_count", std::to_string(sorted.size()));
      add("latency_p50_ms", num(Percentile(sorted, 0.50)));
      add("latency_p99_ms", num(Percentile(sorted, 0.99)));
      add("latency_max_ms", num(sorted.empty() ? NAN : sorted.back()));
      add("latency_min_ms", num(sorted.empty() ? NAN : sorted.front()));
    }
    return r;
  }

  // The latencies, sorted, each with its cumulative fraction: a CDF to plot.
  std::string LatencyCdf() const {
    std::vector<double> sorted = latenciesMs_;
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    char line[64];
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::snprintf(line, sizeof line, "%.6f %.6f\n", sorted[i],
                    static_cast<double>(i + 1) / static_cast<double>(sorted.size()));
      out += line;
    }
    return out;
  }

 private:
  void Begin(int fd, bool login) {
    if (conn_ >= 0) End();
    conn_ = fd;
    awaitingLogin_ = login;
    request_.clear();
    checker_.BeginConnection();
  }

  void End() {
    close(conn_);
    conn_ = -1;
    checker_.EndConnection();
  }

  void ReadAvailable() {
    // A bounded number of reads per wake-up, so the window and the listener
    // are looked at regularly.
    for (int i = 0; i < 16 && conn_ >= 0; ++i) {
      if (awaitingLogin_) {
        if (!ReadLogin()) return;
        continue;
      }
      uint8_t* space = checker_.Space();
      ssize_t n = recv(conn_, space, checker_.SpaceBytes(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        End();
        return;
      }
      const uint64_t now = MonotonicNs();
      bytesReceived_ += static_cast<uint64_t>(n);
      Take(static_cast<size_t>(n), now);
    }
  }

  void Take(size_t n, uint64_t now) {
    checker_.Commit(n, [this, now](const FrameChecker::Frame& f) {
      if (firstFrameNs_ == 0) {
        firstFrameNs_ = now;
        if (!firstFramePath_.empty()) WriteFileAtomic(firstFramePath_, "first_frame=1\n");
      }
      if (latency_) latenciesMs_.push_back(static_cast<double>(now - f.sendNs) * 1e-6);
    });
    CheckWindow(now);
  }

  // Reads the login request up to its empty line; false when nothing more
  // can be read now.
  bool ReadLogin() {
    char buf[1024];
    ssize_t n = recv(conn_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
      End();
      return false;
    }
    request_.append(buf, static_cast<size_t>(n));
    const size_t end = request_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (request_.size() > kMaxRequestBytes) {
        ++loginsBad_;
        End();
      }
      return true;
    }
    const std::string head = request_.substr(0, end);
    const std::string rest = request_.substr(end + 4);
    const std::string firstLine = head.substr(0, head.find("\r\n"));
    requestText_ = head;
    for (char& c : requestText_) {
      if (c == '\r') c = ' ';
      if (c == '\n') c = '|';
    }
    if (firstLine != expectedRequestLine_ && firstLine != expectedRequestLineNoSlash_) {
      ++loginsBad_;
      static const char kBad[] = "ERROR - Bad Password\r\n";
      send(conn_, kBad, sizeof kBad - 1, MSG_NOSIGNAL);
      End();
      return false;
    }
    ++loginsOk_;
    static const char kOk[] = "ICY 200 OK\r\n";
    send(conn_, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    awaitingLogin_ = false;
    if (!rest.empty()) {
      std::memcpy(checker_.Space(), rest.data(), rest.size());
      bytesReceived_ += rest.size();
      Take(rest.size(), MonotonicNs());
    }
    return true;
  }

  void CheckWindow(uint64_t now) {
    if (firstFrameNs_ == 0 || windowDone_) return;
    if (!windowOpen_ && now >= firstFrameNs_ + windowStartNs_) {
      windowOpen_ = true;
      windowBeginNs_ = MonotonicNs();
      windowBeginBytes_ = checker_.totals().frameBytes;
      if (sourceCounter_ != nullptr) windowBeginSent_ = *sourceCounter_;
      for (Watched& w : watched_) w.first = SampleProcess(w.Pid());
    } else if (windowOpen_ && now >= windowBeginNs_ + windowNs_) {
      windowDone_ = true;
      windowEndBytes_ = checker_.totals().frameBytes;
      if (sourceCounter_ != nullptr) windowEndSent_ = *sourceCounter_;
      for (Watched& w : watched_) w.last = SampleProcess(w.Pid());
      windowEndNs_ = MonotonicNs();
    }
  }

  const uint64_t windowStartNs_;
  const uint64_t windowNs_;
  const uint64_t maxNs_;
  const bool latency_;
  std::string firstFramePath_;
  std::string expectedRequestLine_;
  std::string expectedRequestLineNoSlash_;
  std::vector<Watched> watched_;
  FrameChecker checker_;
  int conn_ = -1;
  bool awaitingLogin_ = false;
  std::string request_;
  std::string requestText_;
  uint64_t loginsOk_ = 0, loginsBad_ = 0;
  uint64_t bytesReceived_ = 0;
  uint64_t firstFrameNs_ = 0;
  bool windowOpen_ = false, windowDone_ = false;
  uint64_t windowBeginNs_ = 0, windowEndNs_ = 0;
  uint64_t windowBeginBytes_ = 0, windowEndBytes_ = 0;
  uint64_t windowBeginSent_ = 0, windowEndSent_ = 0;
  std::vector<double> latenciesMs_;

 public:
  volatile const uint64_t* sourceCounter_ = nullptr;  // bytes the source has sent
};

}  // namespace

int main(int argc, char** argv) {
  Options options(argc, argv, kUsage);
  if (options.Has("listen") == options.Has("connect")) options.Fail("--listen or --connect");
  if (options.Has("listen") && !options.Has("login")) options.Fail("--listen needs --login");
  volatile std::sig_atomic_t* stop = InstallStopSignals();
  Sink sink(options);
  if (options.Has("source-counter")) {
    sink.sourceCounter_ = MapCounter(options.Text("source-counter"), false);
    if (sink.sourceCounter_ == nullptr) {
      std::perror("bench_sink: source counter");
      return 1;
    }
  }
  int listenFd = -1, fd = -1;
  if (options.Has("listen")) {
    listenFd = ListenLoopback(static_cast<int>(options.Number("listen", 0)));
    if (listenFd < 0) {
      std::perror("bench_sink: listen");
      return 1;
    }
    if (options.Has("port-file")) {
      WriteFileAtomic(options.Text("port-file"), std::to_string(LocalPort(listenFd)) + "\n");
    }
  } else {
    fd = ConnectLoopback(static_cast<int>(options.Number("connect", 0)), 10);
    if (fd < 0 || !SetNonBlocking(fd)) {
      std::perror("bench_sink: connect");
      return 1;
    }
  }
  sink.Run(listenFd, fd, stop);
  if (listenFd >= 0) close(listenFd);
  if (options.Has("latency-file")) WriteFileAtomic(options.Text("latency-file"), sink.LatencyCdf());
  const std::string report = sink.Report(options.Text("source-report"));
  if (options.Has("report")) {
    WriteFileAtomic(options.Text("report"), report);
  } else {
    std::fputs(report.c_str(), stdout);
  }
  return 0;
}
