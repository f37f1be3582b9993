#include "fake_source.h"

#include <algorithm>

namespace {

// splitmix64: one 64-bit word per 8 bytes of the stream, so any position can
// be computed without generating what comes before it.
uint64_t StreamWord(uint32_t seed, uint64_t wordIndex) {
  uint64_t z = (static_cast<uint64_t>(seed) << 32) + wordIndex + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::string StreamBytes(uint32_t seed, size_t offset, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    const uint64_t position = offset + i;
    bytes[i] = static_cast<char>(StreamWord(seed, position / 8) >> (8 * (position % 8)));
  }
  return bytes;
}

SourceScript SourceScript::Send(const std::string& bytes, End end) {
  return SendPieces({bytes}, 0, end);
}

SourceScript SourceScript::SendPieces(const std::vector<std::string>& pieces, int pauseMs,
                                      End end) {
  SourceScript s;
  s.pieces = pieces;
  s.pauseMs = pauseMs;
  s.end = end;
  return s;
}

SourceScript SourceScript::Stream(uint32_t seed, size_t totalBytes, size_t chunkBytes,
                                  int chunkPauseMs, End end) {
  SourceScript s;
  s.stream = true;
  s.seed = seed;
  s.streamBytes = totalBytes;
  s.chunkBytes = std::max<size_t>(chunkBytes, 1);
  s.chunkPauseMs = chunkPauseMs;
  s.end = end;
  return s;
}

SourceScript SourceScript::Silent() {
  return SourceScript();
}

SourceScript SourceScript::CloseAtOnce() {
  SourceScript s;
  s.end = End::kClose;
  return s;
}

SourceScript SourceScript::Reset() {
  SourceScript s;
  s.end = End::kReset;
  return s;
}

SourceScript SourceScript::CloseAfter(size_t bytes, uint32_t seed, size_t chunkBytes,
                                      int chunkPauseMs) {
  return Stream(seed, bytes, chunkBytes, chunkPauseMs, End::kClose);
}

FakeSource::FakeSource(int port, bool listenNow) : PeerServer(port, listenNow, 0) {
  Start();
}

FakeSource::~FakeSource() {
  Stop();
}

size_t FakeSource::TotalSent() {
  size_t total = 0;
  for (int i = 0, n = ConnectionCount(); i < n; ++i) total += Record(i).sentCount;
  return total;
}

void FakeSource::Serve(int& fd, int index) {
  const SourceScript script = scripts_.For(index);
  if (script.delayMs > 0 && !Pump(fd, index, script.delayMs)) return;
  for (const std::string& piece : script.pieces) {
    if (!SendAll(fd, index, piece)) return;
    if (script.pauseMs > 0 && !Pump(fd, index, script.pauseMs)) return;
  }
  for (int waited = 0; script.gate && !script.gate() && waited < 30000; waited += 10) {
    if (!Pump(fd, index, 10)) return;
  }
  if (script.stream) {
    size_t offset = 0;
    while (script.streamBytes == 0 || offset < script.streamBytes) {
      size_t n = script.chunkBytes;
      if (script.streamBytes != 0) n = std::min(n, script.streamBytes - offset);
      if (!SendAll(fd, index, StreamBytes(script.seed, offset, n))) return;
      offset += n;
      if (script.chunkPauseMs > 0 && !Pump(fd, index, script.chunkPauseMs)) return;
    }
  }
  switch (script.end) {
    case SourceScript::End::kStayOpen:
      PumpUntilClosed(fd, index);
      break;
    case SourceScript::End::kClose:
      CloseConnection(fd, index, false);
      break;
    case SourceScript::End::kReset:
      CloseConnection(fd, index, true);
      break;
  }
}
