#include "output/configuration_summary.h"

std::vector<SummaryLine> ConfigurationSummary(const RunConfig& config, bool protocolEnabled) {
  const bool serial = !config.sourceDevice.empty();
  return {
      {kProductString, false},
      {"source :", false},
      {serial ? "\tdevice :\t" + config.sourceDevice : "\tIP :\t" + config.sourceHost, false},
      {serial ? "\tspeed :\t" + std::to_string(config.sourceSpeed)
              : "\tPort :\t" + std::to_string(config.sourcePort),
       false},
      {"caster :", false},
      {"\tIP :\t" + config.casterHost, false},
      {"\tPort :\t" + std::to_string(config.casterPort), false},
      {"mountpoint :\t" + config.mountpoint, false},
      {std::string("password :\t") + (config.password.empty() ? "no" : "yes"), true},
      {"attempts to connect : " + std::to_string(config.attempts) + " in " +
           std::to_string(config.retryInterval) + " second(s) interval(s)",
       false},
      {protocolEnabled ? "protocol :\tyes :\t" + config.protocolPath : "protocol :\tno", true},
      {"", false},
  };
}
