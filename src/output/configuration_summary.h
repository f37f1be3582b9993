// The configuration summary, composed once: the screen shows every line of it
// after the banner, the protocol file's header an empty line in place of each
// line that is the screen's alone.
#ifndef BRINDLEWAGONER_OUTPUT_CONFIGURATION_SUMMARY_H_
#define BRINDLEWAGONER_OUTPUT_CONFIGURATION_SUMMARY_H_

#include <string>
#include <vector>

#include "os/run_config.h"

struct SummaryLine {
  std::string text;  // without its line end
  bool screenOnly;   // whether a password is set, and the protocol line
};

// The banner, the links (a serial source by its device and speed), the
// mountpoint, the password line, the attempts,
// the protocol line and an empty line.
std::vector<SummaryLine> ConfigurationSummary(const RunConfig& config, bool protocolEnabled);

#endif  // BRINDLEWAGONER_OUTPUT_CONFIGURATION_SUMMARY_H_
