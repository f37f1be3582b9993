// The run configuration: every setting of a run, filled once from the command
// line (config/command_line.h) and only read afterwards. Data only, kept with
// the seams at the bottom so that every layer can take it.
#ifndef BRINDLEWAGONER_OS_RUN_CONFIG_H_
#define BRINDLEWAGONER_OS_RUN_CONFIG_H_

#include <cstdint>
#include <string>

#include "os/secret_bytes.h"

// Longest mountpoint and password, in bytes.
constexpr std::size_t kMaxMountpointLength = 99;
constexpr std::size_t kMaxPasswordLength = 99;
// Longest host as typed (the DNS limit); only the resolved address is stored.
constexpr std::size_t kMaxHostLength = 253;

struct RunConfig {
  std::string sourceHost;           // dotted decimal IPv4 address, at most 15 characters
  std::uint32_t sourceAddress = 0;  // the same address, network byte order
  int sourcePort = 0;               // 23..65000, host byte order
  std::string sourceDevice;         // a serial device's path instead of host and port; empty: TCP
  int sourceSpeed = 0;              // the device's line speed in bit/s
  std::string casterHost;           // dotted decimal IPv4 address, at most 15 characters
  std::uint32_t casterAddress = 0;  // the same address, network byte order
  int casterPort = 0;               // 23..65000, host byte order
  std::string mountpoint;           // as typed, may be empty, at most 99 characters
  SecretBytes password;             // may be empty or hold colons, at most 99 characters
  int attempts = 0;                 // connection attempts; 0 means no limit
  int retryInterval = 0;            // seconds between attempts, > 0
  std::string protocolPath;         // as typed; used only when protocolEnabled
  int disconnectMinutes = 0;        // 0, or 10..120
};

// The product string: the banner's first line and the login's agent.
constexpr const char kProductString[] = "Brindlewagoner, Version 1.6";

#endif  // BRINDLEWAGONER_OS_RUN_CONFIG_H_
