// Parsers of the structured option values, the predicates they share, and host
// resolution. Each parser returns false with the exact message of what is
// wrong; the command line decides to end the program.
#ifndef BRINDLEWAGONER_CONFIG_ARGUMENT_VALUES_H_
#define BRINDLEWAGONER_CONFIG_ARGUMENT_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "os/run_config.h"
#include "os/serial_port.h"

bool IsAllDigits(std::string_view text);
// A plain dotted quad: four decimal parts of at most 255, 1 to 15 characters,
// leading zeros allowed and read as decimal (so "010.001.002.003" is
// 10.1.2.3). When true and `address` is given, it gets the address in network
// byte order.
bool IsDottedQuad(std::string_view text, std::uint32_t* address = nullptr);
bool IsValidPort(int value);        // 23..65000
bool IsValidInterval(int value);    // > 0
bool IsValidDisconnect(int value);  // 10..120
// Whether `text` holds a control character (a byte below 0x20, or DEL), which
// a password must not: a line end or a NUL in it would change the login
// request's lines.
bool HasControlCharacter(std::string_view text);
constexpr char kPasswordControlMessage[] = "invalid caster Password - no control characters";

// The decimal value of an all-digits text, saturated at INT32_MAX so that a
// long digit string never wraps into a valid range.
int DecimalValue(std::string_view digits);

// Fills `*field` with the host as dotted decimal text: a dotted quad as typed,
// a numeric address or a name resolved to its first IPv4 address. False with
// `failure` in `*err` when it is none of these (or longer than 253 characters).
bool ResolveHost(std::string_view host, std::string* field, const std::string& failure,
                 std::string* err);

// The line speed of a source device when its value names none, in bit/s.
constexpr int kDefaultSourceSpeed = 115200;

// Splits a source device value, "PATH" or "PATH:SPEED": the speed is what
// follows the last colon when that is digits only (or nothing), so a path
// with colons of its own (/dev/serial/by-path/...) stays whole. False with
// "invalid source Speed" when IsSerialSpeed refuses the speed.
bool SplitDeviceArgument(std::string_view value, std::string* path, int* speed, std::string* err);

// What a source device is checked with on the command line.
class DeviceCheck {
 public:
  virtual ~DeviceCheck() = default;
  // As ProbeSerialDevice.
  virtual SerialOpen Check(const std::string& path) = 0;
};

// The device check ParseSourceArgument uses; not owned. Until one is
// installed (or after a null one), ProbeSerialDevice.
void InstallDeviceCheck(DeviceCheck* check);

// Each fills its fields and returns true, or returns false with the message
// in `*err`.
// Whether the last value refused failed on what a later run may find, rather
// than on its text: a host name that did not resolve (the network not up
// yet), a source device not there or busy (a receiver not plugged in yet).
bool LaterRunMayPass();

// A source value that begins with "/" names a serial device (see
// SplitDeviceArgument), which must be usable now; any other is host:port.
bool ParseSourceArgument(std::string_view value, RunConfig* config, std::string* err);
bool ParseCasterArgument(std::string_view value, RunConfig* config, std::string* err);
bool ParseRetryArgument(std::string_view value, RunConfig* config, std::string* err);
bool ParseDisconnectArgument(std::string_view value, RunConfig* config, std::string* err);

#endif  // BRINDLEWAGONER_CONFIG_ARGUMENT_VALUES_H_
