#include "relay/statistics.h"

#include "os/clock.h"
#include "output/console.h"

namespace {

// Screen position of the packet line.
constexpr int kPacketColumn = 1;
constexpr int kPacketRow = 14;

ThroughputSums sums;
double reportStart = 0;  // seconds, start of the current period

}  // namespace

void StartReportPeriod() {
  reportStart = NowSeconds();
}

void RecordPacket(int length, double waitSeconds) {
  sums.bytesSum += length;
  sums.packetCount += 1.0;
  sums.intervalSum += waitSeconds;
  SetCursor(kPacketColumn, kPacketRow);
  AdvanceSpinner(/*flush=*/false);  // goes out with the line: one write per packet
  Print("\tpacket size :  ");
  PrintInt(length);
  Print("    ");  // covers the digits of a longer earlier value
  Flush();
}

void ReportThroughput() {
  if (NowSeconds() - reportStart <= kReportPeriodSeconds) return;
  // An interval sum of 0 gives a rate of inf: bytes per second of waiting.
  Print("\taverage data rate :  ");
  PrintDouble(sums.bytesSum / sums.intervalSum);
  Print(" bytes/s        ");
  Print("\t\t\t\t\taverage packet size :  ");
  PrintDouble(sums.bytesSum / sums.packetCount);
  Print(" bytes       ");
  Print("\t\t\t\t\taverage transmission interval :  ");
  PrintDouble(sums.intervalSum / sums.packetCount);
  Print(" s      ");
  LineEnd();
  sums = ThroughputSums();
  reportStart = NowSeconds();
}

ThroughputSums CurrentSums() {
  return sums;
}

void ResetStatistics() {
  sums = ThroughputSums();
  reportStart = 0;
}
