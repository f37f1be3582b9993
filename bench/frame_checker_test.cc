// The benchmark's verdicts on loss, corruption and order come from the
// FrameChecker; these tests feed it streams with known faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame.h"

namespace {

constexpr size_t kFrame = 100;

// Frames `first`..`last` of `stream`, in order, each a valid frame.
std::vector<uint8_t> Frames(uint32_t stream, uint64_t first, uint64_t last) {
  std::vector<uint8_t> out((last - first + 1) * kFrame);
  FillPattern(out.data(), out.size(), 7);
  for (uint64_t s = first; s <= last; ++s) {
    WriteFrame(out.data() + (s - first) * kFrame, kFrame, stream, s, 1000 + s);
  }
  return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Feeds `bytes` in pieces of `piece` bytes; returns the sequence numbers seen.
std::vector<uint64_t> Feed(FrameChecker& checker, const std::vector<uint8_t>& bytes, size_t piece) {
  std::vector<uint64_t> seen;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    std::copy(bytes.begin() + at, bytes.begin() + at + n, checker.Space());
    checker.Commit(n, [&seen](const FrameChecker::Frame& f) { seen.push_back(f.sequence); });
  }
  return seen;
}

TEST(FrameChecker, StartsInTheMiddleAndCountsTheFramesBeforeAsDroppedAtConnect) {
  std::vector<uint8_t> all = Frames(0, 0, 20);
  // The relay dropped the first 3 frames and 37 bytes of the fourth.
  std::vector<uint8_t> bytes(all.begin() + 3 * kFrame + 37, all.end());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}}) {
    FrameChecker checker;
    checker.BeginConnection();
    std::vector<uint64_t> seen = Feed(checker, bytes, piece);
    checker.EndConnection();
    ASSERT_EQ(seen.size(), 17u) << "piece " << piece;
    EXPECT_EQ(seen.front(), 4u);
    EXPECT_EQ(seen.back(), 20u);
    const FrameChecker::Totals& t = checker.totals();
    EXPECT_EQ(t.droppedAtConnect, 4u);
    EXPECT_EQ(t.startSkippedBytes, kFrame - 37);
    EXPECT_EQ(t.lostFrames, 0u);
    EXPECT_EQ(t.corruptEvents, 0u);
    EXPECT_EQ(t.reordered, 0u);
    EXPECT_EQ(t.truncatedBytes, 0u);
  }
}

TEST(FrameChecker, ReportsAGapACorruptByteAndAnOutOfOrderFrame) {
  std::vector<uint8_t> bytes = Frames(0, 0, 9);
  Append(bytes, Frames(0, 13, 19));  // 10..12 lost in the middle
  bytes[12 * kFrame + 50] ^= 0x01;   // frame 15 (the 13th sent) damaged
  Append(bytes, Frames(0, 21, 21));  // 20 comes after 21
  Append(bytes, Frames(0, 20, 20));
  Append(bytes, Frames(0, 22, 23));
  std::vector<uint8_t> tail = Frames(0, 24, 24);  // half of 24 when the link ends
  bytes.insert(bytes.end(), tail.begin(), tail.begin() + kFrame / 2);

  FrameChecker checker;
  checker.BeginConnection();
  std::vector<uint64_t> seen = Feed(checker, bytes, 64);
  checker.EndConnection();

  const std::vector<uint64_t> expected = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                          13, 14, 16, 17, 18, 19, 21, 20, 22, 23};
  EXPECT_EQ(seen, expected);
  const FrameChecker::Totals& t = checker.totals();
  EXPECT_EQ(t.droppedAtConnect, 0u);
  // 10..12, 15 whose bytes were damaged, and 20 when 21 came first (20 then
  // counts as reordered as well).
  EXPECT_EQ(t.lostFrames, 3u + 1u + 1u);
  EXPECT_EQ(t.corruptEvents, 1u);
  EXPECT_EQ(t.corruptBytes, kFrame);
  EXPECT_EQ(t.reordered, 1u);
  EXPECT_EQ(t.truncatedBytes, kFrame / 2);
  EXPECT_EQ(t.frames, expected.size());
}

TEST(FrameChecker, EachConnectionResynchronisesAndEachStreamStartsItsOwnCount) {
  FrameChecker checker;
  checker.BeginConnection();
  std::vector<uint8_t> first = Frames(0, 0, 5);
  Feed(checker, std::vector<uint8_t>(first.begin() + kFrame + 10, first.end() - 30), 33);
  checker.EndConnection();
  checker.BeginConnection();  // the relay rebuilt both links: a new source stream
  std::vector<uint8_t> second = Frames(1, 0, 5);
  Feed(checker, std::vector<uint8_t>(second.begin() + 2 * kFrame, second.end()), 33);
  checker.EndConnection();

  const FrameChecker::Totals& t = checker.totals();
  EXPECT_EQ(t.connections, 2u);
  EXPECT_EQ(t.frames, 3u + 4u);  // 2..4 of stream 0, 2..5 of stream 1
  EXPECT_EQ(t.droppedAtConnect, 2u + 2u);
  EXPECT_EQ(t.truncatedBytes, kFrame - 30);
  EXPECT_EQ(t.lostFrames, 0u);
  EXPECT_EQ(t.corruptEvents, 0u);
  EXPECT_EQ(checker.lastSequence().at(0), 4u);
  EXPECT_EQ(checker.lastSequence().at(1), 5u);
}

}  // namespace
