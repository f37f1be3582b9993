#include "demo_frame.h"

#include <algorithm>

namespace {

uint16_t Fletcher16(const unsigned char* data, size_t n) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a + data[i]) % 255;
    b = (b + a) % 255;
  }
  return static_cast<uint16_t>((b << 8) | a);
}

uint16_t Fletcher16(const std::string& bytes, size_t n) {
  return Fletcher16(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

unsigned Byte(const std::string& s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

}  // namespace

std::string EncodeDemoFrame(uint32_t sequence, size_t payloadBytes) {
  payloadBytes = std::min(payloadBytes, kDemoMaxBodyBytes - 4);
  const size_t body = 4 + payloadBytes;
  std::string frame;
  frame.reserve(kDemoHeaderBytes + body + kDemoChecksumBytes);
  frame += static_cast<char>(kDemoPreamble);
  frame += static_cast<char>(body >> 8);
  frame += static_cast<char>(body & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(sequence >> shift);
  for (size_t i = 0; i < payloadBytes; ++i) {
    frame += static_cast<char>((sequence * 31u + i * 7u) & 0xFF);
  }
  const uint16_t sum = Fletcher16(frame, frame.size());
  frame += static_cast<char>(sum >> 8);
  frame += static_cast<char>(sum & 0xFF);
  return frame;
}

void DemoFrameParser::Feed(const char* data, size_t n) {
  pending_.append(data, n);
  size_t pos = 0;
  while (pos < pending_.size()) {
    if (Byte(pending_, pos) != kDemoPreamble) {
      ++skippedBytes_;
      ++pos;
      continue;
    }
    if (pending_.size() - pos < kDemoHeaderBytes) break;
    const size_t body = (Byte(pending_, pos + 1) << 8) | Byte(pending_, pos + 2);
    if (body < 4 || body > kDemoMaxBodyBytes) {
      ++skippedBytes_;
      ++pos;
      continue;
    }
    const size_t total = kDemoHeaderBytes + body + kDemoChecksumBytes;
    if (pending_.size() - pos < total) break;
    const std::string frame = pending_.substr(pos, total);
    const uint16_t want =
        static_cast<uint16_t>((Byte(frame, total - 2) << 8) | Byte(frame, total - 1));
    if (Fletcher16(frame, total - kDemoChecksumBytes) != want) {
      ++badFrames_;
      ++pos;
      continue;
    }
    uint32_t sequence = 0;
    for (size_t i = 0; i < 4; ++i) sequence = (sequence << 8) | Byte(frame, kDemoHeaderBytes + i);
    if (frames_ > 0 && sequence != lastSequence_ + 1) ++sequenceGaps_;
    lastSequence_ = sequence;
    ++frames_;
    pos += total;
  }
  pending_.erase(0, pos);
}
