// A demo NTRIP caster: a TCP server on 127.0.0.1 that accepts an NTRIP
// version 1 server login with "ICY 200 OK\r\n" when the password and the
// mountpoint match its options. Like a real caster it takes the mountpoint
// with or without its leading slash, answers "ERROR - Bad Mountpoint" for
// another one and "ERROR - Bad Password" for a wrong password. It checks the
// demo frames that arrive and prints one line per second with the counts.
// With --record, every byte received after a login request goes to FILE as
// well.
//
//   demo_caster [--port 2101] [--mountpoint DEMO] [--password demopass] [--quiet]
//               [--record FILE]
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "demo_frame.h"
#include "demo_options.h"
#include "peer_server.h"

namespace {

constexpr size_t kMaxRequestBytes = 8192;
constexpr int kRequestTimeoutMs = 20000;
constexpr char kBadPassword[] = "ERROR - Bad Password\r\n";
constexpr char kBadMountpoint[] = "ERROR - Bad Mountpoint\r\n";

struct Totals {
  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t badFrames = 0;
  uint64_t skippedBytes = 0;
  uint64_t gaps = 0;
  uint32_t lastSequence = 0;
  int logins = 0;
  int refused = 0;
};

// The refusal of a login request, or "" when it is accepted. The first line
// is "SOURCE password mountpoint": the mountpoint is the last word, with or
// without its slash; the password is everything between, blanks included.
std::string Refusal(const std::string& request, const std::string& mountpoint,
                    const std::string& password) {
  const std::string kSource = "SOURCE ";
  const size_t lineEnd = request.find("\r\n");
  if (request.compare(0, kSource.size(), kSource) != 0 || lineEnd == std::string::npos) {
    return kBadPassword;
  }
  const std::string line = request.substr(kSource.size(), lineEnd - kSource.size());
  const size_t blank = line.rfind(' ');
  std::string requested = blank == std::string::npos ? line : line.substr(blank + 1);
  if (!requested.empty() && requested[0] == '/') requested.erase(0, 1);
  if (requested != mountpoint) return kBadMountpoint;
  if (blank == std::string::npos || line.substr(0, blank) != password) return kBadPassword;
  return "";
}

class DemoCaster : public PeerServer {
 public:
  // `record`, when not null, receives the bytes; the caller closes it.
  DemoCaster(int port, const std::string& mountpoint, const std::string& password,
             std::FILE* record)
      : PeerServer(port, true, 0), mountpoint_(mountpoint), password_(password), record_(record) {
    SetRecordCap(0);
    Start();
  }
  ~DemoCaster() override { Stop(); }

  Totals totals() {
    std::lock_guard<std::mutex> lock(statsMutex_);
    return totals_;
  }

 protected:
  void Serve(int& fd, int index) override {
    if (!ReadRequest(fd, index, "\r\n\r\n", kMaxRequestBytes, kRequestTimeoutMs)) return;
    const std::string refusal = Refusal(Record(index).request, mountpoint_, password_);
    if (!refusal.empty()) {
      {
        std::lock_guard<std::mutex> lock(statsMutex_);
        ++totals_.refused;
      }
      SendAll(fd, index, refusal);
      CloseConnection(fd, index, false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(statsMutex_);
      ++totals_.logins;
      // A new login starts within the stream: keep the counts, drop the rest.
      before_ = totals_;
      parser_ = DemoFrameParser();
    }
    if (SendAll(fd, index, "ICY 200 OK\r\n")) PumpUntilClosed(fd, index);
  }

  void OnReceived(int index, const char* data, size_t n) override {
    (void)index;
    std::lock_guard<std::mutex> lock(statsMutex_);
    if (record_ != nullptr) {
      std::fwrite(data, 1, n, record_);
      std::fflush(record_);
    }
    parser_.Feed(data, n);
    totals_.bytes += n;
    totals_.frames = before_.frames + parser_.frames();
    totals_.badFrames = before_.badFrames + parser_.badFrames();
    totals_.skippedBytes = before_.skippedBytes + parser_.skippedBytes();
    totals_.gaps = before_.gaps + parser_.sequenceGaps();
    totals_.lastSequence = parser_.lastSequence();
  }

 private:
  const std::string mountpoint_;
  const std::string password_;
  std::FILE* const record_;
  std::mutex statsMutex_;  // also guards the writes to record_
  DemoFrameParser parser_;
  Totals before_;  // the counts when the current login began
  Totals totals_;
};

}  // namespace

int main(int argc, char** argv) {
  DemoCommandLine line;
  if (int status = ReadDemoCommandLine(
          argc, argv, 2101, {{"--mountpoint", "DEMO"}, {"--password", "demopass"}}, &line)) {
    return status;
  }
  DemoCaster caster(line.port(), line.options["--mountpoint"], line.options["--password"],
                    line.record.get());
  if (!AnnounceListening("demo_caster", caster, line, " for /" + line.options["--mountpoint"])) {
    return 1;
  }

  Totals last;
  while (!WaitForStopSignal(1000)) {
    const Totals now = caster.totals();
    if (!line.quiet &&
        (now.bytes != last.bytes || now.logins != last.logins || now.refused != last.refused)) {
      std::printf(
          "demo_caster: logins %d refused %d  frames %llu (+%llu)  bytes %llu (+%llu)  bad %llu  "
          "skipped %llu  gaps %llu  last seq %u\n",
          now.logins, now.refused, (unsigned long long)now.frames,
          (unsigned long long)(now.frames - last.frames), (unsigned long long)now.bytes,
          (unsigned long long)(now.bytes - last.bytes), (unsigned long long)now.badFrames,
          (unsigned long long)now.skippedBytes, (unsigned long long)now.gaps, now.lastSequence);
      std::fflush(stdout);
    }
    last = now;
  }
  const Totals end = caster.totals();
  std::printf("demo_caster: stopped; %llu frames, %llu bytes, %llu bad\n",
              (unsigned long long)end.frames, (unsigned long long)end.bytes,
              (unsigned long long)end.badFrames);
  return 0;
}
