// Throughput statistics over the packets of the relay passes: the packet line
// at (1, 14) for every packet, and the average data rate, packet size and
// transmission interval once more than 50 s have passed since the last report.
// Main thread only; they only observe.
#ifndef BRINDLEWAGONER_RELAY_STATISTICS_H_
#define BRINDLEWAGONER_RELAY_STATISTICS_H_

#include <string>

class Console;

// Period after which a packet triggers the report, in seconds.
constexpr double kReportPeriodSeconds = 50.0;

// The running sums since the last report.
struct ThroughputSums {
  double bytesSum = 0;
  double packetCount = 0;
  double intervalSum = 0;  // seconds of waiting for those packets
};

// Starts the statistics period now; the sums are kept.
void StartReportPeriod();
// Counts one packet of `length` bytes found after `waitSeconds`, and shows the
// packet line.
void RecordPacket(Console& console, int length, double waitSeconds);
// Prints the three averages and starts a new period when more than 50 s have
// passed since the period began.
void ReportThroughput(Console& console);

// The service status of the relay phase after a report: the average data
// rate in whole bytes per second; "relaying" alone for a rate that is no
// number.
std::string RelayingStatus(double bytesPerSecond);

// For tests: the current sums, and a reset to the state at program start.
ThroughputSums CurrentSums();
void ResetStatistics();

#endif  // BRINDLEWAGONER_RELAY_STATISTICS_H_
