#include "relay/statistics.h"

#include <cmath>
#include <cstdio>

#include "os/clock.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/screen_layout.h"

namespace {

// The texts around the three figures of a report: on the screen, the tabs
// and the console's wrap place them; the journal gets one plain line.
struct ReportLayout {
  const char* beforeRate;
  const char* beforeSize;
  const char* beforeInterval;
  const char* end;
};
constexpr ReportLayout kScreenReport = {
    "\taverage data rate :  ", " bytes/s        \t\t\t\t\taverage packet size :  ",
    " bytes       \t\t\t\t\taverage transmission interval :  ", " s      "};
constexpr ReportLayout kJournalReport = {"average data rate : ", " bytes/s, average packet size : ",
                                         " bytes, average transmission interval : ", " s"};

ThroughputSums sums;
double reportStart = 0;  // seconds, start of the current period

}  // namespace

std::string RelayingStatus(double bytesPerSecond) {
  if (!std::isfinite(bytesPerSecond)) return "relaying";
  char text[64];
  std::snprintf(text, sizeof text, "relaying, %.0f bytes/s over the last 50 s", bytesPerSecond);
  return text;
}

void StartReportPeriod() {
  reportStart = NowSeconds();
}

void RecordPacket(int length, double waitSeconds) {
  sums.bytesSum += length;
  sums.packetCount += 1.0;
  sums.intervalSum += waitSeconds;
  ShowPacketLine(length);
}

void ReportThroughput() {
  if (NowSeconds() - reportStart <= kReportPeriodSeconds) return;
  const ReportLayout& layout = ConsoleIsJournal() ? kJournalReport : kScreenReport;
  // An interval sum of 0 gives a rate of inf: bytes per second of waiting.
  double rate = sums.bytesSum / sums.intervalSum;
  Print(layout.beforeRate);
  PrintDouble(rate);
  Print(layout.beforeSize);
  PrintDouble(sums.bytesSum / sums.packetCount);
  Print(layout.beforeInterval);
  PrintDouble(sums.intervalSum / sums.packetCount);
  Print(layout.end);
  LineEnd();
  NotifyStatus(RelayingStatus(rate));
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
