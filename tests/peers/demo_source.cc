// A demo data source: a TCP server on 127.0.0.1 that sends every client a
// frame of a few hundred bytes at a fixed interval, like a receiver sending
// correction data. It prints one line per event on standard output. With
// --record, every frame it sends goes to FILE as well, in the order sent.
//
//   demo_source [--port 5018] [--interval-ms 1000] [--frame-bytes 300] [--quiet]
//               [--record FILE]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "demo_frame.h"
#include "demo_options.h"
#include "peer_server.h"

namespace {

constexpr size_t kKeptBytes = 64;  // of what the relay sends, for the log

std::string Escaped(const std::string& bytes) {
  std::string text;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

class DemoSource : public PeerServer {
 public:
  // `record`, when not null, receives every frame sent; the caller closes it.
  DemoSource(int port, int intervalMs, size_t frameBytes, std::FILE* record)
      : PeerServer(port, true, 0),
        intervalMs_(intervalMs),
        frameBytes_(frameBytes),
        record_(record) {
    SetRecordCap(kKeptBytes);
    Start();
  }
  ~DemoSource() override { Stop(); }

  uint64_t frames() const { return frames_; }

 protected:
  void Serve(int& fd, int index) override {
    // Each client's frames are numbered from 0, so that every relay on this
    // source sees a gapless sequence.
    for (uint32_t sequence = 0;; ++sequence) {
      // Sizes vary a little around the chosen one, as real messages do.
      const size_t size = frameBytes_ + (sequence % 5) * 17;
      const std::string frame = EncodeDemoFrame(sequence, size);
      Keep(frame);
      if (!SendAll(fd, index, frame)) return;
      ++frames_;
      if (!Pump(fd, index, intervalMs_)) return;
    }
  }

 private:
  // Before the send: a frame the relay may have read in part is in the file.
  void Keep(const std::string& frame) {
    if (record_ == nullptr) return;
    std::lock_guard<std::mutex> lock(recordMutex_);
    std::fwrite(frame.data(), 1, frame.size(), record_);
    std::fflush(record_);
  }

  const int intervalMs_;
  const size_t frameBytes_;
  std::FILE* const record_;
  std::mutex recordMutex_;
  std::atomic<uint64_t> frames_{0};
};

}  // namespace

int main(int argc, char** argv) {
  DemoCommandLine line;
  if (int status = ReadDemoCommandLine(
          argc, argv, 5018, {{"--interval-ms", "1000"}, {"--frame-bytes", "300"}}, &line)) {
    return status;
  }
  DemoSource source(line.port(), std::atoi(line.options["--interval-ms"].c_str()),
                    std::strtoul(line.options["--frame-bytes"].c_str(), nullptr, 10),
                    line.record.get());
  if (!AnnounceListening("demo_source", source, line)) return 1;

  int reported = 0;
  uint64_t lastFrames = 0;
  while (!WaitForStopSignal(1000)) {
    if (line.quiet) continue;
    for (int n = source.ConnectionCount(); reported < n; ++reported) {
      std::printf("demo_source: client %d connected\n", reported + 1);
    }
    const uint64_t frames = source.frames();
    if (frames != lastFrames) {
      std::printf("demo_source: frames sent %llu (+%llu), open clients %d",
                  (unsigned long long)frames, (unsigned long long)(frames - lastFrames),
                  source.OpenConnectionCount());
      if (reported > 0) {
        std::printf(", client %d sent \"%s\"", reported,
                    Escaped(source.Received(reported - 1)).c_str());
      }
      std::printf("\n");
      lastFrames = frames;
    }
    std::fflush(stdout);
  }
  std::printf("demo_source: stopped after %llu frames\n", (unsigned long long)source.frames());
  return 0;
}
