// The self-describing frames of the benchmark source, and their checker.
//
// A frame, all integers little-endian:
//   offset  0  u32  preamble kFrameMagic
//   offset  4  u32  total frame length in bytes (header, payload and checksum)
//   offset  8  u32  stream: the number of the source connection, from 0
//   offset 12  u32  reserved, 0
//   offset 16  u64  sequence number within the stream, from 0
//   offset 24  u64  send time, CLOCK_MONOTONIC in nanoseconds
//   offset 32       payload
//   last 4     u32  CRC-32C of every byte before it
#ifndef BRINDLEWAGONER_BENCH_FRAME_H_
#define BRINDLEWAGONER_BENCH_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

constexpr uint32_t kFrameMagic = 0xB7D15A3Cu;
constexpr size_t kFrameHeaderBytes = 32;
constexpr size_t kFrameOverheadBytes = kFrameHeaderBytes + 4;
constexpr size_t kFrameMinBytes = kFrameOverheadBytes;
constexpr size_t kFrameMaxBytes = 65536;

uint32_t Crc32c(const uint8_t* data, size_t length);

// Monotonic clock in nanoseconds.
uint64_t MonotonicNs();

// Writes one frame of `length` bytes at `out`. The payload bytes already at
// `out` are left as they are (the caller fills them once); only the header and
// the checksum are written.
void WriteFrame(uint8_t* out, size_t length, uint32_t stream, uint64_t sequence, uint64_t sendNs);

// Fills `length` bytes with a fixed pseudo-random pattern of `seed`.
void FillPattern(uint8_t* out, size_t length, uint32_t seed);

// Checks a byte stream of frames as it arrives, one connection at a time.
// It may start in the middle of a frame: until the first valid frame of a
// connection it looks for the preamble followed by a frame whose checksum
// holds. Once in step, every frame must follow the previous one directly;
// anything else is corruption, after which it looks for the next valid frame.
class FrameChecker {
 public:
  struct Frame {
    uint32_t stream;
    uint64_t sequence;
    uint64_t sendNs;
    size_t length;
  };

  struct Totals {
    uint64_t frames = 0;             // valid frames
    uint64_t frameBytes = 0;         // bytes in valid frames
    uint64_t connections = 0;        // connections begun
    uint64_t droppedAtConnect = 0;   // frames missing before the first frame of a stream
    uint64_t lostFrames = 0;         // frames missing in the middle of a stream (a late
                                     // frame leaves such a gap too)
    uint64_t reordered = 0;          // frames whose number was not above the last one
    uint64_t corruptEvents = 0;      // places where the stream stopped being valid frames
    uint64_t corruptBytes = 0;       // bytes skipped after losing step
    uint64_t startSkippedBytes = 0;  // bytes before the first valid frame of a connection
    uint64_t truncatedBytes = 0;     // bytes of an incomplete frame at a connection's end
  };

  // A new connection begins: the checker is out of step until a valid frame.
  void BeginConnection();
  // The current connection ended: what is left in the buffer is counted.
  void EndConnection();
  // Room for at least kFrameMaxBytes received bytes, to be written by the
  // caller and then passed to Commit; so bytes are read straight into the
  // checker's buffer.
  uint8_t* Space();
  size_t SpaceBytes() const { return buffer_.size() - end_; }
  // Checks `length` bytes just written at Space(); `onFrame` is called for
  // every valid frame.
  template <typename OnFrame>
  void Commit(size_t length, OnFrame onFrame);

  const Totals& totals() const { return totals_; }
  // The last sequence number seen for each stream.
  const std::map<uint32_t, uint64_t>& lastSequence() const { return last_; }

 private:
  // Tries to take one frame at `buffer_[pos]`: 1 taken, 0 need more bytes,
  // -1 no valid frame starts here.
  int TryFrame(size_t pos, Frame& frame);
  void Account(const Frame& frame);

  static constexpr size_t kBufferBytes = 4u << 20;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferBytes);
  size_t begin_ = 0;  // first unparsed byte in buffer_
  size_t end_ = 0;    // end of the received bytes in buffer_
  bool inStep_ = false;
  bool everInStep_ = false;  // during this connection
  std::map<uint32_t, uint64_t> last_;
  Totals totals_;
};

template <typename OnFrame>
void FrameChecker::Commit(size_t length, OnFrame onFrame) {
  end_ += length;
  size_t pos = begin_;
  while (pos < end_) {
    Frame frame;
    int r = TryFrame(pos, frame);
    if (r == 0) break;
    if (r > 0) {
      if (!inStep_) {
        inStep_ = true;
        everInStep_ = true;
      }
      Account(frame);
      onFrame(frame);
      pos += frame.length;
      continue;
    }
    // No valid frame starts at pos.
    if (inStep_) {
      inStep_ = false;
      ++totals_.corruptEvents;
    }
    if (everInStep_) {
      ++totals_.corruptBytes;
    } else {
      ++totals_.startSkippedBytes;
    }
    ++pos;
  }
  begin_ = pos;
}

#endif  // BRINDLEWAGONER_BENCH_FRAME_H_
