/*
 * Sums bytes, packets and waiting time, and averages them once a packet comes more than 50 s into
 * the period. RecordPacket must run before ReportThroughput, which divides by the packet count.
 */
#include "relay/statistics.h"

#include <cmath>
#include <cstdio>

#include "os/clock.h"
#include "os/service_notify.h"
#include "output/console.h"

namespace {

ThroughputSums sums;
double reportStart = 0;  // seconds, start of the current period

}  // namespace

std::string RelayingStatus(double bytesPerSecond) {
  // A period without waiting has an infinite rate, which would print as "inf".
  if (!std::isfinite(bytesPerSecond)) return "relaying";
  char text[64];
  std::snprintf(text, sizeof text, "relaying, %.0f bytes/s over the last 50 s", bytesPerSecond);
  return text;
}

void StartReportPeriod() {
  // Packets counted before a reconnect still enter the next report.
  reportStart = NowSeconds();
}

void RecordPacket(Console& console, int length, double waitSeconds) {
  sums.bytesSum += length;
  sums.packetCount += 1.0;
  sums.intervalSum += waitSeconds;
  console.ShowPacketLine(length);
}

void ReportThroughput(Console& console) {
  if (NowSeconds() - reportStart <= kReportPeriodSeconds) return;
  // An interval sum of 0 gives a rate of inf: bytes per second of waiting.
  double rate = sums.bytesSum / sums.intervalSum;
  // Three 500-byte packets, each after 0.5 s, show 1000 bytes/s, 500 bytes and 0.5 s.
  console.ShowThroughput(rate, sums.bytesSum / sums.packetCount,
                         sums.intervalSum / sums.packetCount);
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
