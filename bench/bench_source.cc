// The benchmark's data source: a TCP server on 127.0.0.1 that sends frames
// (see frame.h) to whoever connects, either in 64-KiB chunks as fast as the
// peer takes them ("saturate"; with --mbps, at most at that rate) or one
// frame at a time at a jittered rate ("paced"). Every accepted connection is
// a new stream whose sequence numbers start at 0; a newer connection replaces
// an older one. Bytes sent to it are read and
// dropped. Sending stops `--seconds` after the first connection; the
// connection then stays open, silent, until the process is stopped (SIGTERM)
// or `--max-seconds` have passed. The report file is written when sending
// stops and again at exit.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"
#include "net_util.h"
#include "options.h"

namespace {

const char kUsage[] =
    "bench_source --listen PORT [--port-file F] --mode saturate|paced [--frame BYTES]\n"
    "  [--rate FRAMES_PER_S] [--jitter FRACTION] [--seconds S] [--max-seconds S]\n"
    "  [--report F] [--seed N] [--counter-file F] [--mbps MB_PER_S (saturate: a rate limit)]";

struct Stream {
  uint64_t frames = 0;  // frames written completely to the socket
  uint64_t bytes = 0;
};

class Source {
 public:
  explicit Source(const Options& o)
      : saturate_(o.Text("mode") == "saturate"),
        frameBytes_(static_cast<size_t>(o.Number("frame", saturate_ ? 4096 : 300))),
        rate_(o.Number("rate", 10)),
        jitter_(o.Number("jitter", 0.5)),
        sendNs_(static_cast<uint64_t>(o.Number("seconds", 10) * 1e9)),
        maxNs_(static_cast<uint64_t>(o.Number("max-seconds", 600) * 1e9)),
        bytesPerNs_(o.Number("mbps", 0) * 1e6 / 1e9),
        reportPath_(o.Text("report")),
        rng_(0x2545F4914F6CDD1Dull ^ static_cast<uint64_t>(o.Number("seed", 1))) {
    if (o.Text("mode") != "saturate" && o.Text("mode") != "paced") o.Fail("bad --mode");
    if (frameBytes_ < kFrameMinBytes || frameBytes_ > kFrameMaxBytes) o.Fail("bad --frame");
    if (rate_ <= 0 || jitter_ < 0 || jitter_ >= 1) o.Fail("bad --rate or --jitter");
    const size_t perChunk = saturate_ ? (65536 + frameBytes_ - 1) / frameBytes_ : 1;
    chunk_.resize(perChunk * frameBytes_);
    FillPattern(chunk_.data(), chunk_.size(), static_cast<uint32_t>(o.Number("seed", 1)));
  }

  int Run(int listenFd, volatile std::sig_atomic_t* stop) {
    const uint64_t start = MonotonicNs();
    uint64_t nextPaced = 0;
    while (*stop == 0) {
      uint64_t now = MonotonicNs();
      if (now - start > maxNs_) break;
      if (sending_ && pending_ == 0 && now - firstAccept_ >= sendNs_) {
        sending_ = false;
        done_ = true;
        WriteReport();
      }
      // The next frames, when it is time for them.
      uint64_t rateWaitNs = 0;
      if (conn_ >= 0 && sending_ && pending_ == 0) {
        if (saturate_) {
          rateWaitNs = RateWaitNs(now);
          if (rateWaitNs == 0) BuildChunk(now);
        } else if (now >= nextPaced) {
          BuildChunk(now);
          nextPaced += NextIntervalNs();
          if (nextPaced < now) nextPaced = now;  // fell behind (no peer): no burst
        }
      }
      if (pending_ > 0) TrySend();

      // Wait for the socket, a new connection or the next paced frame.
      uint64_t waitNs = 100000000;
      if (conn_ >= 0 && sending_ && pending_ == 0) {
        if (saturate_) {
          waitNs = std::min(rateWaitNs, waitNs);
        } else if (nextPaced > now) {
          now = MonotonicNs();
          waitNs = nextPaced > now ? std::min<uint64_t>(nextPaced - now, waitNs) : 0;
        } else {
          waitNs = 0;
        }
      }
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {conn_, POLLIN, 0}};
      if (pending_ > 0) fds[1].events |= POLLOUT;
      const nfds_t nfds = conn_ >= 0 ? 2 : 1;
      timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                       static_cast<long>(waitNs % 1000000000)};
      int r = ppoll(fds, nfds, &timeout, nullptr);
      if (r < 0 && errno != EINTR) return 1;
      if (r <= 0) continue;
      if (fds[0].revents & POLLIN) Accept(listenFd, nextPaced);
      if (nfds == 2 && conn_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain();
    }
    WriteReport();
    return 0;
  }

 private:
  void Accept(int listenFd, uint64_t& nextPaced) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (conn_ >= 0) close(conn_);
    conn_ = fd;
    streams_.emplace_back();
    sequence_ = 0;
    pending_ = 0;
    streamStart_ = MonotonicNs();
    if (firstAccept_ == 0) {
      firstAccept_ = MonotonicNs();
      sending_ = true;
    }
    nextPaced = MonotonicNs();
  }

  // Reads and drops what the peer sends; closes on end of stream or error.
  void Drain() {
    char junk[4096];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = recv(conn_, junk, sizeof junk, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      CloseConnection();
      return;
    }
  }

  void CloseConnection() {
    close(conn_);
    conn_ = -1;
    pending_ = 0;
  }

  void BuildChunk(uint64_t now) {
    const uint32_t stream = static_cast<uint32_t>(streams_.size() - 1);
    for (size_t off = 0; off < chunk_.size(); off += frameBytes_) {
      WriteFrame(chunk_.data() + off, frameBytes_, stream, sequence_++, now);
    }
    pending_ = chunk_.size();
    offset_ = 0;
  }

  // Writes as much of the pending chunk as the socket takes; true when
  // something was written.
  bool TrySend() {
    bool wrote = false;
    while (pending_ > 0 && conn_ >= 0) {
      ssize_t n = send(conn_, chunk_.data() + offset_, pending_, MSG_NOSIGNAL);
      if (n > 0) {
        wrote = true;
        const uint64_t before = offset_ / frameBytes_;
        offset_ += static_cast<size_t>(n);
        pending_ -= static_cast<size_t>(n);
        streams_.back().frames += offset_ / frameBytes_ - before;
        streams_.back().bytes += static_cast<uint64_t>(n);
        totalBytes_ += static_cast<uint64_t>(n);
        if (counter_ != nullptr) *counter_ = totalBytes_;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      CloseConnection();
    }
    return wrote;
  }

  // With --mbps: how long to wait before the next chunk keeps the stream of
  // this connection at the rate; 0 when it may go now.
  uint64_t RateWaitNs(uint64_t now) {
    if (bytesPerNs_ <= 0) return 0;
    const double due = static_cast<double>(streams_.back().bytes) / bytesPerNs_;
    const double elapsed = static_cast<double>(now - streamStart_);
    return due > elapsed ? static_cast<uint64_t>(due - elapsed) : 0;
  }

  uint64_t NextIntervalNs() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const double u = static_cast<double>(rng_ >> 11) / 9007199254740992.0;  // [0, 1)
    return static_cast<uint64_t>(1e9 / rate_ * (1.0 + jitter_ * (2.0 * u - 1.0)));
  }

  void WriteReport() {
    if (reportPath_.empty()) return;
    std::string r;
    r += "done=" + std::to_string(done_ ? 1 : 0) + "\n";
    r += "streams=" + std::to_string(streams_.size()) + "\n";
    uint64_t frames = 0, bytes = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
      r += "stream." + std::to_string(i) + ".frames=" + std::to_string(streams_[i].frames) + "\n";
      frames += streams_[i].frames;
      bytes += streams_[i].bytes;
    }
    r += "frames_sent=" + std::to_string(frames) + "\n";
    r += "bytes_sent=" + std::to_string(bytes) + "\n";
    WriteFileAtomic(reportPath_, r);
  }

  const bool saturate_;
  const size_t frameBytes_;
  const double rate_;
  const double jitter_;
  const uint64_t sendNs_;
  const uint64_t maxNs_;
  const double bytesPerNs_;  // 0: as fast as the peer takes them
  uint64_t streamStart_ = 0;
  const std::string reportPath_;
  uint64_t rng_;
  std::vector<uint8_t> chunk_;
  size_t pending_ = 0;  // bytes of chunk_ not yet written
  size_t offset_ = 0;   // first byte of chunk_ not yet written
  int conn_ = -1;
  uint64_t sequence_ = 0;
  uint64_t firstAccept_ = 0;
  bool sending_ = false;
  bool done_ = false;
  std::vector<Stream> streams_;
  uint64_t totalBytes_ = 0;

 public:
  volatile uint64_t* counter_ = nullptr;  // bytes sent, for the sink to read
};

}  // namespace

int main(int argc, char** argv) {
  Options options(argc, argv, kUsage);
  if (!options.Has("listen") || !options.Has("mode")) options.Fail("--listen and --mode needed");
  volatile std::sig_atomic_t* stop = InstallStopSignals();
  Source source(options);
  if (options.Has("counter-file")) {
    source.counter_ = MapCounter(options.Text("counter-file"), true);
    if (source.counter_ == nullptr) {
      std::perror("bench_source: counter file");
      return 1;
    }
  }
  int listenFd = ListenLoopback(static_cast<int>(options.Number("listen", 0)));
  if (listenFd < 0) {
    std::perror("bench_source: listen");
    return 1;
  }
  if (options.Has("port-file")) {
    WriteFileAtomic(options.Text("port-file"), std::to_string(LocalPort(listenFd)) + "\n");
  }
  int rc = source.Run(listenFd, stop);
  close(listenFd);
  return rc;
}
