#include "config/argument_values.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "config/host_lookup.h"
#include "os/installed_seam.h"

namespace {

// Longest number texts accepted; anything longer is rejected with the
// message of its value, leading zeros or not.
constexpr std::size_t kMaxNumberLength = 19;
constexpr std::size_t kMaxDisconnectLength = 11;

class ResolverLookup : public NameLookup {
 public:
  bool LookUp(const std::string& name, std::string* dotted) override {
    return LookUpHostName(name, dotted);
  }
};

NameLookup* installedLookup = nullptr;

NameLookup& TheNameLookup() {
  return InstalledOrDefault(installedLookup, [] { return std::make_unique<ResolverLookup>(); });
}

class ProbeDeviceCheck : public DeviceCheck {
 public:
  SerialOpen Check(const std::string& path) override { return ProbeSerialDevice(path); }
};

DeviceCheck* installedDeviceCheck = nullptr;

DeviceCheck& TheDeviceCheck() {
  return InstalledOrDefault(installedDeviceCheck,
                            [] { return std::make_unique<ProbeDeviceCheck>(); });
}

// The longest device path passed to the system (PATH_MAX less its 0 byte).
constexpr std::size_t kMaxDevicePathLength = 4095;

// Why a source device cannot be used, as the command line says it.
const char* DeviceMessage(SerialOpen why) {
  switch (why) {
    case SerialOpen::kOpened:
      return "";
    case SerialOpen::kNotFound:
      return "invalid source device - not found";
    case SerialOpen::kNotCharacterDevice:
      return "invalid source device - not a character device";
    case SerialOpen::kNotTerminal:
      return "invalid source device - not a serial device";
    case SerialOpen::kNoPermission:
      return "invalid source device - no permission";
    case SerialOpen::kBusy:
      return "invalid source device - busy, held by another program";
    case SerialOpen::kBadSpeed:
      return "invalid source Speed";
    case SerialOpen::kFailed:
      break;
  }
  return "invalid source device - cannot be opened";
}

bool laterRunMayPass = false;

bool ParseSourceDevice(std::string_view value, RunConfig* config, std::string* err) {
  std::string path;
  int speed = 0;
  laterRunMayPass = false;
  if (!SplitDeviceArgument(value, &path, &speed, err)) return false;
  SerialOpen why = SerialOpen::kNotFound;
  // A NUL byte cannot come from the command line; it would cut the path short.
  if (path.size() <= kMaxDevicePathLength && path.find('\0') == std::string::npos) {
    why = TheDeviceCheck().Check(path);
  }
  if (why != SerialOpen::kOpened) {
    laterRunMayPass = why == SerialOpen::kNotFound || why == SerialOpen::kBusy;
    *err = DeviceMessage(why);
    return false;
  }
  config->sourceDevice = path;
  config->sourceSpeed = speed;
  config->sourceHost.clear();
  config->sourceAddress = 0;
  config->sourcePort = 0;
  return true;
}

// Every piece of a port, attempts or time text goes through this.
bool NumberText(std::string_view text, std::size_t maxLength, int* value) {
  if (text.size() > maxLength || !IsAllDigits(text)) return false;
  *value = DecimalValue(text);
  return true;
}

}  // namespace

bool LaterRunMayPass() {
  return laterRunMayPass;
}

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsDottedQuad(std::string_view text, std::uint32_t* address) {
  if (text.empty() || text.size() > 15) return false;
  unsigned char parts[4];
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    // Parts 1 to 3 end at a dot, part 4 at the end of the text.
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    std::string_view piece = text.substr(0, dot);
    if (!IsAllDigits(piece) || DecimalValue(piece) > 255) return false;
    parts[part] = static_cast<unsigned char>(DecimalValue(piece));
    text = part < 3 ? text.substr(dot + 1) : std::string_view();
  }
  // The bytes in this order are the address in network byte order.
  if (address != nullptr) std::memcpy(address, parts, sizeof *address);
  return true;
}

bool IsValidPort(int value) {
  return value >= 23 && value <= 65000;
}
bool IsValidInterval(int value) {
  return value > 0;
}
bool IsValidDisconnect(int value) {
  return value >= 10 && value <= 120;
}

int DecimalValue(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value >= INT32_MAX) return INT32_MAX;
  }
  return static_cast<int>(value);
}

void InstallNameLookup(NameLookup* lookup) {
  installedLookup = lookup;
}

bool ResolveHost(std::string_view host, std::string* field, const std::string& failure,
                 std::string* err) {
  laterRunMayPass = false;
  // A NUL byte cannot come from the command line; it would cut the text short.
  if (host.size() > kMaxHostLength || host.find('\0') != std::string_view::npos) {
    *err = failure;
    return false;
  }
  if (IsDottedQuad(host)) {
    *field = std::string(host);
    return true;
  }
  std::string text(host);
  std::string dotted;
  if (ParseNumericAddress(text, &dotted) || TheNameLookup().LookUp(text, &dotted)) {
    *field = dotted;
    return true;
  }
  laterRunMayPass = true;
  *err = failure;
  return false;
}

bool SplitDeviceArgument(std::string_view value, std::string* path, int* speed, std::string* err) {
  std::size_t colon = value.rfind(':');
  std::string_view tail =
      colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  if (colon == std::string_view::npos || (!tail.empty() && !IsAllDigits(tail))) {
    *path = std::string(value);
    *speed = kDefaultSourceSpeed;
    return true;
  }
  int bitsPerSecond = 0;
  if (!NumberText(tail, kMaxNumberLength, &bitsPerSecond) || !IsSerialSpeed(bitsPerSecond)) {
    *err = "invalid source Speed";
    return false;
  }
  *path = std::string(value.substr(0, colon));
  *speed = bitsPerSecond;
  return true;
}

void InstallDeviceCheck(DeviceCheck* check) {
  installedDeviceCheck = check;
}

bool ParseSourceArgument(std::string_view value, RunConfig* config, std::string* err) {
  if (!value.empty() && value[0] == '/') return ParseSourceDevice(value, config, err);
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    *err = "invalid source IP/Port parameter";
    return false;
  }
  int port = 0;
  if (!NumberText(value.substr(colon + 1), kMaxNumberLength, &port) || !IsValidPort(port)) {
    *err = "invalid source Port";
    return false;
  }
  std::string host;
  if (!ResolveHost(value.substr(0, colon), &host, "invalid source IP parameter", err)) {
    return false;
  }
  config->sourceHost = host;
  IsDottedQuad(host, &config->sourceAddress);  // a dotted quad, as ResolveHost gives
  config->sourcePort = port;
  config->sourceDevice.clear();
  config->sourceSpeed = 0;
  return true;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

bool ParseCasterArgument(std::string_view value, RunConfig* config, std::string* err) {
  std::size_t first = value.find(':');
  std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : value.find(':', first + 1);
  if (second == std::string_view::npos) {
    *err = "invalid caster IP/Port/Mountpoint parameter";
    return false;
  }
  int port = 0;
  if (!NumberText(value.substr(first + 1, second - first - 1), kMaxNumberLength, &port) ||
      !IsValidPort(port)) {
    *err = "invalid caster Port";
    return false;
  }
  std::string_view rest = value.substr(second + 1);
  std::size_t third = rest.find(':');
  std::string_view mountpoint = rest.substr(0, third);
  std::string_view password =
      third == std::string_view::npos ? std::string_view() : rest.substr(third + 1);
  if (mountpoint.size() > kMaxMountpointLength) {
    *err = "invalid caster Mountpoint - at most 99 characters";
    return false;
  }
  // A line end here would add lines to the login request.
  if (HasControlCharacter(mountpoint)) {
    *err = "invalid caster Mountpoint - no control characters";
    return false;
  }
  if (password.size() > kMaxPasswordLength) {
    *err = "invalid caster Password - at most 99 characters";
    return false;
  }
  if (HasControlCharacter(password)) {
    *err = kPasswordControlMessage;
    return false;
  }
  std::string host;
  if (!ResolveHost(value.substr(0, first), &host, "invalid caster IP parameter", err)) {
    return false;
  }
  config->casterHost = host;
  IsDottedQuad(host, &config->casterAddress);
  config->casterPort = port;
  config->mountpoint = std::string(mountpoint);
  config->password = password;
  return true;
}

bool ParseRetryArgument(std::string_view value, RunConfig* config, std::string* err) {
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    *err = "invalid Attempts/Time parameter";
    return false;
  }
  int attempts = 0;
  if (!NumberText(value.substr(0, colon), kMaxNumberLength, &attempts)) {
    *err = "invalid Attempts parameter";
    return false;
  }
  int interval = 0;
  if (!NumberText(value.substr(colon + 1), kMaxNumberLength, &interval) ||
      !IsValidInterval(interval)) {
    *err = "invalid Time parameter";
    return false;
  }
  config->attempts = attempts;
  config->retryInterval = interval;
  return true;
}

bool ParseDisconnectArgument(std::string_view value, RunConfig* config, std::string* err) {
  int minutes = 0;
  if (!NumberText(value, kMaxDisconnectLength, &minutes)) {
    *err = "invalid disconnect parameter";
    return false;
  }
  if (!IsValidDisconnect(minutes)) {
    *err = "invalid disconnect parameter - must be between 10 and 120";
    return false;
  }
  config->disconnectMinutes = minutes;
  return true;
}
