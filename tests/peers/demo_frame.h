// The frames of the demo source: binary blocks shaped like GNSS correction
// messages, so the demo and the benchmark can check what crossed the relay.
// A frame is the preamble byte 0xD3, the body length (2 bytes, big-endian),
// the body (a 4-byte big-endian sequence number and the payload), and a
// Fletcher-16 checksum of everything before it (2 bytes, big-endian).
#ifndef BRINDLEWAGONER_TESTS_PEERS_DEMO_FRAME_H_
#define BRINDLEWAGONER_TESTS_PEERS_DEMO_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

constexpr unsigned char kDemoPreamble = 0xD3;
constexpr size_t kDemoHeaderBytes = 3;  // preamble and length
constexpr size_t kDemoChecksumBytes = 2;
constexpr size_t kDemoMaxBodyBytes = 60000;

// The frame with `sequence` and `payloadBytes` bytes of payload (cut to fit
// kDemoMaxBodyBytes); the payload is derived from the sequence number.
std::string EncodeDemoFrame(uint32_t sequence, size_t payloadBytes);

// Splits a byte stream into frames and checks them. Bytes that do not start a
// frame are skipped until the next preamble; a frame with a wrong checksum
// counts as bad, and the search goes on one byte after its preamble.
class DemoFrameParser {
 public:
  void Feed(const char* data, size_t n);

  uint64_t frames() const { return frames_; }        // good frames
  uint64_t badFrames() const { return badFrames_; }  // checksum mismatches
  uint64_t skippedBytes() const { return skippedBytes_; }
  // Good frames whose sequence number did not follow the one before.
  uint64_t sequenceGaps() const { return sequenceGaps_; }
  uint32_t lastSequence() const { return lastSequence_; }

 private:
  std::string pending_;
  uint64_t frames_ = 0;
  uint64_t badFrames_ = 0;
  uint64_t skippedBytes_ = 0;
  uint64_t sequenceGaps_ = 0;
  uint32_t lastSequence_ = 0;
};

#endif  // BRINDLEWAGONER_TESTS_PEERS_DEMO_FRAME_H_
