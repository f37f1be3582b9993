/*
 * Drives the throughput statistics with a fake clock and compares the exact console text and the
 * running sums. Each test starts a report period, then feeds packets through PacketAt, which sets
 * the time, records the packet and asks for a report. The fixture resets the statistics before
 * each test because the sums outlive a single period start.
 */
#include "relay/statistics.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_clock.h"
#include "os/clock.h"
#include "output/console.h"
#include "string_sink.h"
#include "test_console.h"

namespace {

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClock(&clock);
    use.Use(console);
    ResetStatistics();
  }
  void TearDown() override {
    use.Remove();
    InstallClock(nullptr);
  }

  // One packet as the relay loop hands it over, `at` seconds into the period.
  void PacketAt(double at, int length, double waitSeconds) {
    // Sets the time from periodStart rather than advancing it, so a test that begins a new period
    // must move periodStart first.
    clock.now = periodStart + at;
    // Recording comes first, so the packet that brings the report counts in its averages.
    RecordPacket(use, length, waitSeconds);
    ReportThroughput(use);
  }

  FakeClock clock;
  StringSink console{false, false};  // a pipe, ASCII indicator
  TestConsole use;
  // Initialized from clock, so it must stay declared after it.
  double periodStart = clock.now;
};

TEST_F(StatisticsTest, AReportGivesTheAveragesOfThePeriodAndStartsANewOne) {
  StartReportPeriod();
  PacketAt(10.0, 100, 1.0);
  PacketAt(20.0, 200, 1.0);
  console.text.clear();
  // 50.5 s is past the 50 s limit: 600 bytes over 3 s of waiting give 200 bytes/s, and over 3
  // packets 200 bytes and 1 s each.
  PacketAt(50.5, 300, 1.0);

  EXPECT_EQ(
      "v\tpacket size :  300    "
      "\taverage data rate :  200 bytes/s        "
      "\t\t\t\t\taverage packet size :  200 bytes       "
      "\t\t\t\t\taverage transmission interval :  1 s      \n",
      console.text);
  ThroughputSums sums = CurrentSums();
  EXPECT_EQ(0.0, sums.bytesSum);
  EXPECT_EQ(0.0, sums.packetCount);
  EXPECT_EQ(0.0, sums.intervalSum);

  // The new period started at the report.
  periodStart = clock.now;
  console.text.clear();
  // Had the old period gone on, this packet would already be 100.5 s into it and bring a report.
  PacketAt(50.0, 10, 0.5);
  EXPECT_EQ(std::string::npos, console.text.find("average"));
  PacketAt(50.25, 10, 0.5);
  EXPECT_NE(std::string::npos, console.text.find("average packet size :  10 bytes"));
}

TEST_F(StatisticsTest, TheJournalGetsTheReportAsOneLineAndNoPacketLines) {
  console.journal = true;
  use.Use(console);
  StartReportPeriod();
  PacketAt(10.0, 100, 1.0);
  PacketAt(20.0, 200, 1.0);
  EXPECT_EQ("", console.text);
  PacketAt(50.5, 300, 1.0);
  EXPECT_EQ(
      "<6>average data rate : 200 bytes/s, average packet size : 200 bytes, "
      "average transmission interval : 1 s\n",
      console.text);
}

TEST_F(StatisticsTest, APacketAtExactlyFiftySecondsDoesNotBringTheReport) {
  const struct {
    double at;
    bool reports;
  } cases[] = {{0.0, false}, {49.9, false}, {50.0, false}, {50.001, true}, {3600.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // A case without a report leaves its packet in the sums, which would spoil the next case's
    // count.
    ResetStatistics();
    periodStart = clock.now;
    StartReportPeriod();
    console.text.clear();
    PacketAt(c.at, 5, 0.1);
    EXPECT_EQ(c.reports, console.text.find("average data rate") != std::string::npos);
    EXPECT_EQ(c.reports ? 0.0 : 1.0, CurrentSums().packetCount);
  }
}

TEST_F(StatisticsTest, ThePacketLineCoversTheDigitsOfALongerEarlierLength) {
  StringSink terminal(true, true);
  use.Use(terminal);
  StartReportPeriod();
  PacketAt(1.0, 10000, 0.0);
  PacketAt(2.0, 1, 0.0);
  // Each line at column 1 of row 14, after the next arrow, four blanks after
  // the digits, flushed, no line end.
  EXPECT_EQ(
      "\x1b[15;2H\xE2\x86\x91\tpacket size :  10000    "
      "\x1b[15;2H\xE2\x86\x92\tpacket size :  1    ",
      terminal.text);
}

TEST_F(StatisticsTest, AllPacketsFoundAtTheFirstReadGiveAnInfiniteRate) {
  StartReportPeriod();
  PacketAt(1.0, 100, 0.0);
  // The waits add up to zero, so 400 bytes / 0 s prints as inf, while the other averages divide by
  // the 2 packets.
  PacketAt(51.0, 300, 0.0);
  EXPECT_NE(std::string::npos,
            console.text.find("\taverage data rate :  inf bytes/s        "
                              "\t\t\t\t\taverage packet size :  200 bytes       "
                              "\t\t\t\t\taverage transmission interval :  0 s      \n"));
}

TEST_F(StatisticsTest, StartingAPeriodKeepsTheSums) {
  StartReportPeriod();
  PacketAt(1.0, 100, 2.0);
  // Only the period's start moves here; the packet recorded before it still counts.
  StartReportPeriod();
  ThroughputSums sums = CurrentSums();
  EXPECT_EQ(100.0, sums.bytesSum);
  EXPECT_EQ(1.0, sums.packetCount);
  EXPECT_EQ(2.0, sums.intervalSum);
}

}  // namespace
