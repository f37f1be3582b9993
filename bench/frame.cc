#include "frame.h"

#include <time.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

struct Crc32cTable {
  uint32_t t[8][256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

uint32_t Crc32cSoftware(uint32_t crc, const uint8_t* p, size_t n) {
  static const Crc32cTable table;
  const auto& t = table.t;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= crc;
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* p,
                                                          size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool HaveHardwareCrc() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint32_t Crc32c(const uint8_t* data, size_t length) {
#if defined(__x86_64__)
  if (HaveHardwareCrc()) return ~Crc32cHardware(~0u, data, length);
#endif
  return ~Crc32cSoftware(~0u, data, length);
}

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void WriteFrame(uint8_t* out, size_t length, uint32_t stream, uint64_t sequence, uint64_t sendNs) {
  Put32(out, kFrameMagic);
  Put32(out + 4, static_cast<uint32_t>(length));
  Put32(out + 8, stream);
  Put32(out + 12, 0);
  Put64(out + 16, sequence);
  Put64(out + 24, sendNs);
  Put32(out + length - 4, Crc32c(out, length - 4));
}

void FillPattern(uint8_t* out, size_t length, uint32_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
}

void FrameChecker::BeginConnection() {
  begin_ = end_ = 0;
  inStep_ = false;
  everInStep_ = false;
  ++totals_.connections;
}

void FrameChecker::EndConnection() {
  totals_.truncatedBytes += end_ - begin_;
  begin_ = end_ = 0;
  inStep_ = false;
}

uint8_t* FrameChecker::Space() {
  if (buffer_.size() - end_ < kFrameMaxBytes) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return buffer_.data() + end_;
}

int FrameChecker::TryFrame(size_t pos, Frame& frame) {
  const size_t avail = end_ - pos;
  const uint8_t* p = buffer_.data() + pos;
  if (avail < 8) {
    // A partial preamble can only be judged when more bytes come.
    static const uint8_t magic[4] = {
        static_cast<uint8_t>(kFrameMagic), static_cast<uint8_t>(kFrameMagic >> 8),
        static_cast<uint8_t>(kFrameMagic >> 16), static_cast<uint8_t>(kFrameMagic >> 24)};
    size_t n = avail < 4 ? avail : 4;
    return std::memcmp(p, magic, n) == 0 ? 0 : -1;
  }
  if (Get32(p) != kFrameMagic) return -1;
  const size_t length = Get32(p + 4);
  if (length < kFrameMinBytes || length > kFrameMaxBytes) return -1;
  if (avail < length) return 0;
  if (Crc32c(p, length - 4) != Get32(p + length - 4)) return -1;
  frame.length = length;
  frame.stream = Get32(p + 8);
  frame.sequence = Get64(p + 16);
  frame.sendNs = Get64(p + 24);
  return 1;
}

void FrameChecker::Account(const Frame& frame) {
  ++totals_.frames;
  totals_.frameBytes += frame.length;
  auto it = last_.find(frame.stream);
  if (it == last_.end()) {
    // The first frame of a stream: all before it was dropped at the connect.
    totals_.droppedAtConnect += frame.sequence;
    last_.emplace(frame.stream, frame.sequence);
  } else if (frame.sequence > it->second) {
    totals_.lostFrames += frame.sequence - it->second - 1;
    it->second = frame.sequence;
  } else {
    ++totals_.reordered;
  }
}
