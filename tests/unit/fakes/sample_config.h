// A complete run configuration for unit tests; tests change what they show.
#ifndef BRINDLEWAGONER_TESTS_SAMPLE_CONFIG_H_
#define BRINDLEWAGONER_TESTS_SAMPLE_CONFIG_H_

#include "os/run_config.h"

inline RunConfig SampleConfig() {
  RunConfig config;
  config.sourceHost = "10.0.0.1";
  config.sourcePort = 5018;
  config.casterHost = "127.0.0.1";
  config.casterPort = 2101;
  config.mountpoint = "MOUNT";
  config.password = "secret";
  config.attempts = 0;
  config.retryInterval = 5;
  config.protocolPath = "log.txt";
  return config;
}

#endif  // BRINDLEWAGONER_TESTS_SAMPLE_CONFIG_H_
