// Fuzzes the command-line parser with whole argument vectors: the input is
// split at its NUL bytes, the first piece being the program name. Each vector
// is parsed by the real core and by a small reference model written from the
// rules of the options; both must agree on the outcome, the message and every
// field. Then the password wipe must clear exactly the password bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/argument_values.h"
#include "config/command_line.h"
#include "config/host_lookup.h"

namespace {

constexpr std::size_t kMaxInputBytes = 4096;
constexpr std::size_t kMaxArguments = 64;

// The only names that resolve; nothing ever reaches a real resolver.
const std::map<std::string, std::string>& KnownNames() {
  static const std::map<std::string, std::string> names = {
      {"localhost", "127.0.0.1"},
      {"caster.example", "192.0.2.7"},
      {"source.example", "198.51.100.3"},
  };
  return names;
}

bool LookUpKnownName(const std::string& name, std::string* dotted) {
  auto found = KnownNames().find(name);
  if (found == KnownNames().end()) return false;
  *dotted = found->second;
  return true;
}

[[noreturn]] void Fail(const std::string& what, const std::vector<std::string>& args) {
  std::fprintf(stderr, "command line fuzzer: %s\nargv:", what.c_str());
  for (const std::string& a : args) std::fprintf(stderr, " [%s]", a.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

// ---- The reference model -------------------------------------------------

bool Reject(std::string* err, const char* message) {
  *err = message;
  return false;
}

bool Digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a digit text of at most 19 digits, saturated at INT32_MAX.
int Value(const std::string& digits) {
  unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool Number(const std::string& text, std::size_t maxLength, int* value) {
  if (text.size() > maxLength || !Digits(text)) return false;
  *value = Value(text);
  return true;
}

bool Quad(const std::string& text) {
  if (text.empty() || text.size() > 15) return false;
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (!Digits(p) || Value(p) > 255) return false;
  }
  return true;
}

bool Resolve(const std::string& host, std::string* field) {
  if (host.size() > 253) return false;
  if (Quad(host)) {
    *field = host;
    return true;
  }
  in_addr address{};
  if (inet_aton(host.c_str(), &address) != 0) {
    char text[INET_ADDRSTRLEN];
    *field = inet_ntop(AF_INET, &address, text, sizeof text);
    return true;
  }
  return LookUpKnownName(host, field);
}

bool Port(const std::string& text, int* port) {
  return Number(text, 19, port) && *port >= 23 && *port <= 65000;
}

// The one device that the installed check lets through.
const char kKnownDevice[] = "/dev/gnss";

SerialOpen CheckKnownDevice(const std::string& path) {
  return path == kKnownDevice ? SerialOpen::kOpened : SerialOpen::kNotFound;
}

bool Device(const std::string& v, RunConfig* c, std::string* err) {
  static const int kSpeeds[] = {1200,   2400,   4800,   9600,   19200,  38400, 57600,
                                115200, 230400, 460800, 500000, 576000, 921600};
  std::string path = v;
  int speed = 115200;
  std::size_t colon = v.rfind(':');
  std::string tail = colon == std::string::npos ? "x" : v.substr(colon + 1);
  if (tail.empty() || Digits(tail)) {
    if (!Number(tail, 19, &speed) ||
        std::find(std::begin(kSpeeds), std::end(kSpeeds), speed) == std::end(kSpeeds)) {
      return Reject(err, "invalid source Speed");
    }
    path = v.substr(0, colon);
  }
  if (path != kKnownDevice) return Reject(err, "invalid source device - not found");
  c->sourceDevice = path;
  c->sourceSpeed = speed;
  c->sourceHost.clear();
  c->sourcePort = 0;
  return true;
}

bool Source(const std::string& v, RunConfig* c, std::string* err) {
  if (!v.empty() && v[0] == '/') return Device(v, c, err);
  std::size_t colon = v.find(':');
  if (colon == std::string::npos) return Reject(err, "invalid source IP/Port parameter");
  int port;
  if (!Port(v.substr(colon + 1), &port)) return Reject(err, "invalid source Port");
  std::string host;
  if (!Resolve(v.substr(0, colon), &host)) return Reject(err, "invalid source IP parameter");
  c->sourceHost = host;
  c->sourcePort = port;
  c->sourceDevice.clear();
  c->sourceSpeed = 0;
  return true;
}

bool Caster(const std::string& v, RunConfig* c, std::string* err) {
  std::size_t first = v.find(':');
  std::size_t second = first == std::string::npos ? first : v.find(':', first + 1);
  if (second == std::string::npos) {
    return Reject(err, "invalid caster IP/Port/Mountpoint parameter");
  }
  int port;
  if (!Port(v.substr(first + 1, second - first - 1), &port)) {
    return Reject(err, "invalid caster Port");
  }
  std::size_t third = v.find(':', second + 1);
  std::string mountpoint =
      v.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  std::string password = third == std::string::npos ? "" : v.substr(third + 1);
  if (mountpoint.size() > 99) {
    return Reject(err, "invalid caster Mountpoint - at most 99 characters");
  }
  for (unsigned char byte : mountpoint) {
    if (byte < 0x20 || byte == 0x7f) {
      return Reject(err, "invalid caster Mountpoint - no control characters");
    }
  }
  if (password.size() > 99) return Reject(err, "invalid caster Password - at most 99 characters");
  for (unsigned char byte : password) {
    if (byte < 0x20 || byte == 0x7f) {
      return Reject(err, "invalid caster Password - no control characters");
    }
  }
  std::string host;
  if (!Resolve(v.substr(0, first), &host)) return Reject(err, "invalid caster IP parameter");
  c->casterHost = host;
  c->casterPort = port;
  c->mountpoint = mountpoint;
  c->password = password;
  return true;
}

bool Retry(const std::string& v, RunConfig* c, std::string* err) {
  std::size_t colon = v.find(':');
  if (colon == std::string::npos) return Reject(err, "invalid Attempts/Time parameter");
  int attempts, interval;
  if (!Number(v.substr(0, colon), 19, &attempts)) return Reject(err, "invalid Attempts parameter");
  if (!Number(v.substr(colon + 1), 19, &interval) || interval <= 0) {
    return Reject(err, "invalid Time parameter");
  }
  c->attempts = attempts;
  c->retryInterval = interval;
  return true;
}

bool Disconnect(const std::string& v, RunConfig* c, std::string* err) {
  int minutes;
  if (!Number(v, 11, &minutes)) return Reject(err, "invalid disconnect parameter");
  if (minutes < 10 || minutes > 120) {
    return Reject(err, "invalid disconnect parameter - must be between 10 and 120");
  }
  c->disconnectMinutes = minutes;
  return true;
}

bool Protocol(const std::string& v, RunConfig* c, std::string*) {
  c->protocolPath = v;
  return true;
}

struct Model {
  CommandLineResult result = CommandLineResult::kRun;
  std::string err;
  RunConfig config;
  bool protocol = false;
};

Model Reference(const std::vector<std::string>& args) {
  Model m;
  const std::size_t argc = args.size();
  if (argc <= 1) {
    m.result = CommandLineResult::kNoArguments;
    return m;
  }
  if (argc == 2) {
    if (args[1] == "/?" || args[1] == "-h") {
      m.result = CommandLineResult::kHelp;
    } else {
      m.result = CommandLineResult::kError;
      m.err = "invalid program arguments";
    }
    return m;
  }
  struct Pass {
    const char* name;
    bool (*parse)(const std::string&, RunConfig*, std::string*);
    const char* missing;
    bool required;
  };
  const Pass passes[] = {
      {"-q", Source, "invalid arguments - missing source host", true},
      {"-c", Caster, "invalid arguments - missing caster host", true},
      {"-r", Retry, "invalid arguments - missing attempts/time", true},
      {"-p", Protocol, "invalid arguments - missing protocol file name", false},
      {"-i", Disconnect, "invalid arguments - missing disconnect time", false},
  };
  RunConfig config;
  for (const Pass& pass : passes) {
    bool found = false;
    for (std::size_t i = 1; i < argc; i += 2) {
      if (args[i] != pass.name) continue;
      if (i + 1 >= argc) {
        m.result = CommandLineResult::kError;
        m.err = pass.missing;
        return m;
      }
      if (!pass.parse(args[i + 1], &config, &m.err)) {
        m.result = CommandLineResult::kError;
        return m;
      }
      found = true;
    }
    if (pass.required && !found) {
      m.result = CommandLineResult::kError;
      m.err = pass.missing;
      return m;
    }
    if (std::string(pass.name) == "-p") m.protocol = found;
  }
  m.config = config;
  return m;
}

bool SameConfig(const RunConfig& a, const RunConfig& b) {
  return a.sourceHost == b.sourceHost && a.sourcePort == b.sourcePort &&
         a.sourceDevice == b.sourceDevice && a.sourceSpeed == b.sourceSpeed &&
         a.casterHost == b.casterHost && a.casterPort == b.casterPort &&
         a.mountpoint == b.mountpoint && a.password == b.password && a.attempts == b.attempts &&
         a.retryInterval == b.retryInterval && a.protocolPath == b.protocolPath &&
         a.disconnectMinutes == b.disconnectMinutes;
}

// ---- The checks -----------------------------------------------------------

void CheckParse(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  RunConfig config;
  bool protocolEnabled = false;
  std::string err;
  CommandLineResult result = ParseCommandLineCore(static_cast<int>(args.size()), argv.data(),
                                                  &config, &protocolEnabled, &err);
  const Model expected = Reference(args);
  if (result != expected.result) Fail("outcome differs from the model", args);
  if (result == CommandLineResult::kError && err != expected.err) {
    Fail("message \"" + err + "\", expected \"" + expected.err + "\"", args);
  }
  if (result != CommandLineResult::kRun) {
    // Nothing is filled unless the whole command line is valid.
    if (!SameConfig(config, RunConfig()) || protocolEnabled) Fail("filled on failure", args);
    return;
  }
  if (!SameConfig(config, expected.config)) Fail("configuration differs from the model", args);
  if (protocolEnabled != expected.protocol) Fail("protocol flag differs from the model", args);
  if ((config.sourceDevice.empty() && !Quad(config.sourceHost)) || !Quad(config.casterHost)) {
    Fail("host not a dotted quad", args);
  }
}

// Everything after the third colon of a "-c" value at an odd position becomes
// NUL; no other byte changes.
void CheckWipe(const std::vector<std::string>& args) {
  std::vector<std::string> expected = args;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] != "-c") continue;
    std::string& value = expected[i + 1];
    int colons = 0;
    for (char& c : value) {
      if (colons >= 3) {
        c = '\0';
      } else if (c == ':') {
        ++colons;
      }
    }
  }
  std::vector<std::vector<char>> storage;
  for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char*> argv;
  for (std::vector<char>& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  WipeCasterPasswords(static_cast<int>(args.size()), argv.data());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::string(storage[i].data(), args[i].size()) != expected[i] ||
        storage[i][args[i].size()] != '\0') {
      Fail("password wipe changed the wrong bytes", args);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return 0;
  static const bool installed = [] {
    static struct : NameLookup {
      bool LookUp(const std::string& name, std::string* dotted) override {
        return LookUpKnownName(name, dotted);
      }
    } knownNames;
    InstallNameLookup(&knownNames);
    static struct : DeviceCheck {
      SerialOpen Check(const std::string& path) override { return CheckKnownDevice(path); }
    } knownDevices;
    InstallDeviceCheck(&knownDevices);
    return true;
  }();
  (void)installed;

  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        if (args.size() == kMaxArguments) break;
        args.emplace_back();
      } else {
        args.back() += static_cast<char>(data[i]);
      }
    }
  }
  CheckParse(args);
  CheckWipe(args);
  return 0;
}
