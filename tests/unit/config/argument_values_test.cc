#include "config/argument_values.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "config/host_lookup.h"
#include "fake_name_lookup.h"

namespace {

using Parser = bool (*)(std::string_view, RunConfig*, std::string*);

const std::string k30Digits = "123456789012345678901234567890";

TEST(IsAllDigitsTest, AcceptsOnlyNonEmptyDecimalDigitStrings) {
  struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"0", true},         {"0123456789", true},    {"", false},
      {"12a", false},      {" 1", false},           {"1 ", false},
      {"+1", false},       {"-1", false},           {"1.0", false},
      {"\xd9\xa1", false}, {"\xef\xbc\x91", false}, {"0x1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, IsAllDigits(c.text)) << '"' << c.text << '"';
}

TEST(IsDottedQuadTest, AcceptsFourDecimalPartsUpTo255InAtMost15Characters) {
  struct {
    const char* text;
    const char* address;  // as read, in network byte order; nullptr: no dotted quad
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.002.003", "10.1.2.3"},  // leading zeros read as decimal
      {"192.168.010.077", "192.168.10.77"},
      {"0001.002.003.04", "1.2.3.4"},  // 15 characters
      {"00001.002.003.04", nullptr},   // 16 characters
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4.", nullptr},
      {".1.2.3", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.", nullptr},
      {"", nullptr},
      {"....", nullptr},
      {"1.2.3.a", nullptr},
      {"1.2.3.-4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"0x1.2.3.4", nullptr},
      {"2130706433", nullptr},
  };
  for (const auto& c : cases) {
    std::uint32_t address = 0x12345678;
    ASSERT_EQ(c.address != nullptr, IsDottedQuad(c.text, &address)) << '"' << c.text << '"';
    EXPECT_EQ(c.address != nullptr, IsDottedQuad(c.text)) << '"' << c.text << '"';
    if (c.address == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    in_addr in;
    in.s_addr = address;
    EXPECT_STREQ(c.address, inet_ntop(AF_INET, &in, text, sizeof text)) << c.text;
  }
}

TEST(ValueRangeTest, BoundsOfPortIntervalAndDisconnect) {
  EXPECT_FALSE(IsValidPort(22));
  EXPECT_TRUE(IsValidPort(23));
  EXPECT_TRUE(IsValidPort(65000));
  EXPECT_FALSE(IsValidPort(65001));
  EXPECT_FALSE(IsValidPort(-23));
  EXPECT_FALSE(IsValidInterval(0));
  EXPECT_TRUE(IsValidInterval(1));
  EXPECT_FALSE(IsValidInterval(INT_MIN));
  EXPECT_FALSE(IsValidDisconnect(9));
  EXPECT_TRUE(IsValidDisconnect(10));
  EXPECT_TRUE(IsValidDisconnect(120));
  EXPECT_FALSE(IsValidDisconnect(121));
}

TEST(DecimalValueTest, ReadsDecimalAndSaturatesInsteadOfWrapping) {
  EXPECT_EQ(0, DecimalValue("0"));
  EXPECT_EQ(23, DecimalValue("0023"));
  EXPECT_EQ(42, DecimalValue("000000000000000000000000000042"));
  EXPECT_EQ(2147483646, DecimalValue("2147483646"));
  EXPECT_EQ(INT_MAX, DecimalValue("2147483647"));
  EXPECT_EQ(INT_MAX, DecimalValue("2147483648"));
  EXPECT_EQ(INT_MAX, DecimalValue("4294967319"));  // 2^32 + 23
  EXPECT_EQ(INT_MAX, DecimalValue(k30Digits));
}

class ArgumentValuesTest : public ::testing::Test {
 protected:
  // The message of a value that must fail; the config must stay as it was.
  std::string Failure(Parser parse, std::string_view value) {
    RunConfig before = config;
    std::string err;
    EXPECT_FALSE(parse(value, &config, &err)) << value;
    EXPECT_EQ(before.sourceHost, config.sourceHost) << value;
    EXPECT_EQ(before.casterHost, config.casterHost) << value;
    EXPECT_EQ(before.mountpoint, config.mountpoint) << value;
    return err;
  }

  FakeNameLookup names;
  RunConfig config;
};

TEST_F(ArgumentValuesTest, EveryValueMessageExactly) {
  const std::string host254(254, 'h');
  const std::string text100(100, 'm');
  struct {
    Parser parse;
    std::string value;
    const char* message;
  } cases[] = {
      {ParseSourceArgument, "1.2.3.4", "invalid source IP/Port parameter"},
      {ParseSourceArgument, "", "invalid source IP/Port parameter"},
      {ParseSourceArgument, "1.2.3.4:", "invalid source Port"},
      {ParseSourceArgument, ":", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:22", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:65001", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:0", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:+80", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4: 80", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:80 ", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:80:", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:80:90", "invalid source Port"},
      {ParseSourceArgument, "1.2.3.4:4294967319", "invalid source Port"},  // would wrap to 23
      {ParseSourceArgument, "1.2.3.4:00000000000000000023", "invalid source Port"},  // 20 chars
      {ParseSourceArgument, "1.2.3.4:" + k30Digits, "invalid source Port"},
      {ParseSourceArgument, "unknown:80", "invalid source IP parameter"},
      {ParseSourceArgument, "1.2.3.256:80", "invalid source IP parameter"},
      {ParseSourceArgument, "1.2.3.4.5:80", "invalid source IP parameter"},
      {ParseSourceArgument, host254 + ":80", "invalid source IP parameter"},
      {ParseSourceArgument, "unknown:22", "invalid source Port"},  // the host comes last
      {ParseCasterArgument, "1.2.3.4", "invalid caster IP/Port/Mountpoint parameter"},
      {ParseCasterArgument, "1.2.3.4:80", "invalid caster IP/Port/Mountpoint parameter"},
      {ParseCasterArgument, "", "invalid caster IP/Port/Mountpoint parameter"},
      {ParseCasterArgument, "1.2.3.4::m", "invalid caster Port"},
      {ParseCasterArgument, "::", "invalid caster Port"},
      {ParseCasterArgument, "1.2.3.4:22:m", "invalid caster Port"},
      {ParseCasterArgument, "1.2.3.4:65001:m", "invalid caster Port"},
      {ParseCasterArgument, "1.2.3.4:x80:m", "invalid caster Port"},
      {ParseCasterArgument, "1.2.3.4:4294967319:m", "invalid caster Port"},
      {ParseCasterArgument, "1.2.3.4:00000000000000000080:m", "invalid caster Port"},
      {ParseCasterArgument, "unknown:22:m", "invalid caster Port"},
      {ParseCasterArgument, "unknown:80:m", "invalid caster IP parameter"},
      {ParseCasterArgument, host254 + ":80:m", "invalid caster IP parameter"},
      {ParseCasterArgument, "1.2.3.4:80:" + text100,
       "invalid caster Mountpoint - at most 99 characters"},
      {ParseCasterArgument, "1.2.3.4:80:" + text100 + ":pw",
       "invalid caster Mountpoint - at most 99 characters"},
      {ParseCasterArgument, "1.2.3.4:80:m:" + text100,
       "invalid caster Password - at most 99 characters"},
      {ParseCasterArgument, "1.2.3.4:80:m\r\nX-Injected: 1",
       "invalid caster Mountpoint - no control characters"},
      {ParseCasterArgument, std::string("1.2.3.4:80:m\0t:pw", 17),
       "invalid caster Mountpoint - no control characters"},
      {ParseCasterArgument, "1.2.3.4:80:m:pw\r\nX-Injected: 1",
       "invalid caster Password - no control characters"},
      {ParseCasterArgument, "unknown:80:m:pw\n", "invalid caster Password - no control characters"},
      {ParseCasterArgument, "1.2.3.4:80:m:p\tw", "invalid caster Password - no control characters"},
      {ParseCasterArgument, "1.2.3.4:80:m:\x7f", "invalid caster Password - no control characters"},
      {ParseCasterArgument, std::string("1.2.3.4:80:m:pw\0tail", 20),
       "invalid caster Password - no control characters"},
      {ParseCasterArgument, "1.2.3.4:22:" + text100, "invalid caster Port"},
      {ParseCasterArgument, "unknown:80:" + text100,
       "invalid caster Mountpoint - at most 99 characters"},
      {ParseCasterArgument, "unknown:80:m:" + text100,
       "invalid caster Password - at most 99 characters"},
      {ParseRetryArgument, "5", "invalid Attempts/Time parameter"},
      {ParseRetryArgument, "", "invalid Attempts/Time parameter"},
      {ParseRetryArgument, ":5", "invalid Attempts parameter"},
      {ParseRetryArgument, "a:5", "invalid Attempts parameter"},
      {ParseRetryArgument, "-1:5", "invalid Attempts parameter"},
      {ParseRetryArgument, "00000000000000000001:5", "invalid Attempts parameter"},  // 20 chars
      {ParseRetryArgument, k30Digits + ":5", "invalid Attempts parameter"},
      {ParseRetryArgument, "5:", "invalid Time parameter"},
      {ParseRetryArgument, "5:0", "invalid Time parameter"},
      {ParseRetryArgument, "5:000", "invalid Time parameter"},
      {ParseRetryArgument, "5:1:2", "invalid Time parameter"},
      {ParseRetryArgument, "5:-1", "invalid Time parameter"},
      {ParseRetryArgument, "5:00000000000000000001", "invalid Time parameter"},  // 20 chars
      {ParseRetryArgument, "5:" + k30Digits, "invalid Time parameter"},
      {ParseDisconnectArgument, "", "invalid disconnect parameter"},
      {ParseDisconnectArgument, "-30", "invalid disconnect parameter"},
      {ParseDisconnectArgument, "3O", "invalid disconnect parameter"},
      {ParseDisconnectArgument, " 30", "invalid disconnect parameter"},
      {ParseDisconnectArgument, "000000000030", "invalid disconnect parameter"},  // 12 chars
      {ParseDisconnectArgument, k30Digits, "invalid disconnect parameter"},
      {ParseDisconnectArgument, "9", "invalid disconnect parameter - must be between 10 and 120"},
      {ParseDisconnectArgument, "121", "invalid disconnect parameter - must be between 10 and 120"},
      {ParseDisconnectArgument, "0", "invalid disconnect parameter - must be between 10 and 120"},
      // 2^32 + 30 would wrap into the range.
      {ParseDisconnectArgument, "4294967326",
       "invalid disconnect parameter - must be between 10 and 120"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, Failure(c.parse, c.value)) << c.value;
}

TEST_F(ArgumentValuesTest, SourceValuesFillHostAndPort) {
  names.addresses["relay.example"] = "10.1.2.3";
  names.addresses["1.2.3.256"] = "10.9.9.9";
  struct {
    const char* value;
    const char* host;
    int port;
  } cases[] = {
      {"1.2.3.4:23", "1.2.3.4", 23},
      {"1.2.3.4:65000", "1.2.3.4", 65000},
      {"1.2.3.4:0023", "1.2.3.4", 23},
      {"010.001.002.003:2101", "010.001.002.003", 2101},  // as typed, zeros included
      {"1.2.3:80", "1.2.0.3", 80},
      {"0x7f.1:80", "127.0.0.1", 80},
      {"017.0.0.1:80", "017.0.0.1", 80},  // a dotted quad: decimal, as typed
      {"0x7f000001:80", "127.0.0.1", 80},
      {"2130706433:80", "127.0.0.1", 80},
      {"relay.example:80", "10.1.2.3", 80},
      {"1.2.3.256:80", "10.9.9.9", 80},  // no address: looked up as a name
  };
  for (const auto& c : cases) {
    std::string err;
    ASSERT_TRUE(ParseSourceArgument(c.value, &config, &err)) << c.value << ": " << err;
    EXPECT_EQ(c.host, config.sourceHost) << c.value;
    EXPECT_EQ(c.port, config.sourcePort) << c.value;
  }
}

// The links connect to the stored address, the host text is what is shown:
// both name the same address, the text as typed or resolved.
TEST_F(ArgumentValuesTest, TheStoredAddressIsTheShownHostInNetworkByteOrder) {
  names.addresses["relay.example"] = "10.1.2.3";
  struct {
    const char* host;
    const char* address;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"010.001.002.003", "10.1.2.3"},
      {"017.0.0.1", "17.0.0.1"},
      {"1.2.3", "1.2.0.3"},
      {"0x7f000001", "127.0.0.1"},
      {"relay.example", "10.1.2.3"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    std::string err;
    const std::string source = std::string(c.host) + ":2101";
    const std::string caster = std::string(c.host) + ":2101:MP";
    ASSERT_TRUE(ParseSourceArgument(source, &config, &err)) << source << ": " << err;
    ASSERT_TRUE(ParseCasterArgument(caster, &config, &err)) << caster << ": " << err;
    in_addr expected{};
    ASSERT_EQ(1, inet_pton(AF_INET, c.address, &expected)) << c.address;
    EXPECT_EQ(expected.s_addr, config.sourceAddress) << c.host;
    EXPECT_EQ(expected.s_addr, config.casterAddress) << c.host;
  }
}

TEST_F(ArgumentValuesTest, OnlyNamesReachTheLookup) {
  std::string err;
  ASSERT_TRUE(ParseSourceArgument("010.001.002.003:80", &config, &err));
  ASSERT_TRUE(ParseSourceArgument("1.2.3:80", &config, &err));
  EXPECT_FALSE(ParseSourceArgument("unknown:22", &config, &err));  // bad port: no lookup
  EXPECT_FALSE(ParseCasterArgument("other:80:" + std::string(100, 'm'), &config, &err));
  EXPECT_TRUE(names.asked.empty());
  EXPECT_FALSE(ParseSourceArgument("1.2.3.4.5:80", &config, &err));
  EXPECT_FALSE(ParseCasterArgument("999.1.1.1:80:m", &config, &err));
  EXPECT_EQ((std::vector<std::string>{"1.2.3.4.5", "999.1.1.1"}), names.asked);
}

TEST_F(ArgumentValuesTest, HostsUpTo253CharactersAreResolvedAndOnlyTheAddressKept) {
  const std::string host253 = std::string(249, 'a') + ".net";
  names.addresses[host253] = "192.0.2.7";
  std::string err;
  ASSERT_TRUE(ParseCasterArgument(host253 + ":80:m", &config, &err)) << err;
  EXPECT_EQ("192.0.2.7", config.casterHost);
  EXPECT_FALSE(ParseCasterArgument("x" + host253 + ":80:m", &config, &err));
  EXPECT_EQ("invalid caster IP parameter", err);
  EXPECT_EQ(1u, names.asked.size());  // the longer one is not looked up
}

TEST_F(ArgumentValuesTest, CasterValuesSplitMountpointAndPassword) {
  const std::string text99(99, 'x');
  struct {
    std::string value;
    std::string mountpoint;
    std::string password;
  } cases[] = {
      {"1.2.3.4:80:", "", ""},
      {"1.2.3.4:80:MP", "MP", ""},
      {"1.2.3.4:80:MP:pw", "MP", "pw"},
      {"1.2.3.4:80:MP:a:b:c", "MP", "a:b:c"},
      {"1.2.3.4:80::pw", "", "pw"},
      {"1.2.3.4:80:::", "", ":"},
      {"1.2.3.4:80:MP:", "MP", ""},
      {"1.2.3.4:80:" + text99 + ":" + text99, text99, text99},
      {"1.2.3.4:80:\xc3\xa9t\xc3\xa9 /x:p w", "\xc3\xa9t\xc3\xa9 /x", "p w"},
  };
  for (const auto& c : cases) {
    std::string err;
    ASSERT_TRUE(ParseCasterArgument(c.value, &config, &err)) << c.value << ": " << err;
    EXPECT_EQ("1.2.3.4", config.casterHost);
    EXPECT_EQ(80, config.casterPort);
    EXPECT_EQ(c.mountpoint, config.mountpoint) << c.value;
    EXPECT_EQ(c.password, config.password) << c.value;
  }
}

TEST_F(ArgumentValuesTest, RetryAndDisconnectValues) {
  std::string err;
  ASSERT_TRUE(ParseRetryArgument("0:1", &config, &err));
  EXPECT_EQ(0, config.attempts);
  EXPECT_EQ(1, config.retryInterval);
  ASSERT_TRUE(ParseRetryArgument("0005:0010", &config, &err));
  EXPECT_EQ(5, config.attempts);
  EXPECT_EQ(10, config.retryInterval);
  // Beyond 32 bits the value saturates; 2^32 would otherwise wrap to 0.
  ASSERT_TRUE(ParseRetryArgument("4294967296:4294967296", &config, &err));
  EXPECT_EQ(INT_MAX, config.attempts);
  EXPECT_EQ(INT_MAX, config.retryInterval);

  for (const char* value : {"10", "120", "030", "00000000030"}) {
    ASSERT_TRUE(ParseDisconnectArgument(value, &config, &err)) << value;
  }
  EXPECT_EQ(30, config.disconnectMinutes);
  ASSERT_TRUE(ParseDisconnectArgument("120", &config, &err));
  EXPECT_EQ(120, config.disconnectMinutes);
}

// The platform's own numeric parser and resolver, with names that never leave
// the machine: localhost comes from the hosts file, and a name with blanks is
// refused before any query is sent.
TEST(PlatformResolutionTest, NumericFormsLocalhostAndRefusedNames) {
  InstallNameLookup(nullptr);
  std::string field;
  std::string err;
  ASSERT_TRUE(ResolveHost("localhost", &field, "failed", &err));
  EXPECT_EQ("127.0.0.1", field);
  ASSERT_TRUE(ResolveHost("1.2.3", &field, "failed", &err));
  EXPECT_EQ("1.2.0.3", field);
  ASSERT_TRUE(ResolveHost("0x0a.0.0.010", &field, "failed", &err));
  EXPECT_EQ("10.0.0.8", field);
  ASSERT_TRUE(ResolveHost("16909060", &field, "failed", &err));
  EXPECT_EQ("1.2.3.4", field);
  field = "unchanged";
  for (const char* host : {"no such host", "bad!host", "\xc3\xa9t\xc3\xa9", "a..b"}) {
    err.clear();
    EXPECT_FALSE(ResolveHost(host, &field, "failed", &err)) << host;
    EXPECT_EQ("failed", err) << host;
  }
  EXPECT_EQ("unchanged", field);
  EXPECT_FALSE(ResolveHost(std::string_view("1.2.3.4\0x", 9), &field, "failed", &err));
}

// A device check that answers from a table and keeps the paths it was asked.
class DeviceValuesTest : public ArgumentValuesTest {
 protected:
  void SetUp() override { InstallDeviceCheck(&tableCheck); }
  void TearDown() override { InstallDeviceCheck(nullptr); }

  struct TableCheck : DeviceCheck {
    explicit TableCheck(DeviceValuesTest* test) : test(test) {}
    SerialOpen Check(const std::string& path) override {
      test->asked.push_back(path);
      auto found = test->answers.find(path);
      return found == test->answers.end() ? SerialOpen::kNotFound : found->second;
    }
    DeviceValuesTest* test;
  } tableCheck{this};

  std::map<std::string, SerialOpen> answers;
  std::vector<std::string> asked;
};

// Without a check installed (or after a null one), the device itself is
// probed: a missing path is not found, a plain file is no character device.
TEST_F(DeviceValuesTest, WithoutAnInstalledCheckTheDeviceItselfIsProbed) {
  char file[] = "/tmp/device_check_XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_LE(0, fd);
  close(fd);
  InstallDeviceCheck(nullptr);
  std::string err;
  EXPECT_FALSE(ParseSourceArgument("/nonexistent/ttyUSB9", &config, &err));
  EXPECT_EQ("invalid source device - not found", err);
  EXPECT_FALSE(ParseSourceArgument(file, &config, &err));
  EXPECT_EQ("invalid source device - not a character device", err);
  EXPECT_TRUE(asked.empty());
  unlink(file);
}

TEST_F(DeviceValuesTest, APathWithAnOptionalSpeedNamesTheDevice) {
  const std::string byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
  for (const char* path : {"/dev/ttyACM0", "/dev/ttyAMA0", "/dev/serial/by-id/usb-GNSS-if00"}) {
    answers[path] = SerialOpen::kOpened;
  }
  answers[byPath] = SerialOpen::kOpened;
  answers["/dev/x:12"] = SerialOpen::kOpened;
  struct {
    std::string value;
    std::string path;
    int speed;
  } cases[] = {
      {"/dev/ttyACM0", "/dev/ttyACM0", 115200},  // the default
      {"/dev/ttyAMA0:9600", "/dev/ttyAMA0", 9600},
      {"/dev/ttyAMA0:921600", "/dev/ttyAMA0", 921600},
      {"/dev/ttyAMA0:1200", "/dev/ttyAMA0", 1200},
      {"/dev/ttyAMA0:0000038400", "/dev/ttyAMA0", 38400},
      {"/dev/serial/by-id/usb-GNSS-if00:460800", "/dev/serial/by-id/usb-GNSS-if00", 460800},
      // Colons of the path itself: the speed is only what follows the last.
      {byPath, byPath, 115200},
      {byPath + ":230400", byPath, 230400},
      {"/dev/x:12:57600", "/dev/x:12", 57600},
  };
  for (const auto& c : cases) {
    config.sourceHost = "1.2.3.4";
    config.sourcePort = 2101;
    std::string err;
    ASSERT_TRUE(ParseSourceArgument(c.value, &config, &err)) << c.value << ": " << err;
    EXPECT_EQ(c.path, config.sourceDevice) << c.value;
    EXPECT_EQ(c.speed, config.sourceSpeed) << c.value;
    EXPECT_EQ("", config.sourceHost) << c.value;
    EXPECT_EQ(0, config.sourcePort) << c.value;
    EXPECT_EQ(c.path, asked.back()) << c.value;
  }
  // A host and port afterwards names a TCP source again.
  std::string err;
  ASSERT_TRUE(ParseSourceArgument("1.2.3.4:2101", &config, &err));
  EXPECT_EQ("", config.sourceDevice);
  EXPECT_EQ(0, config.sourceSpeed);
}

TEST_F(DeviceValuesTest, ABadSpeedOrAnUnusableDeviceEndsWithItsMessage) {
  answers["/dev/file"] = SerialOpen::kNotCharacterDevice;
  answers["/dev/null"] = SerialOpen::kNotTerminal;
  answers["/dev/root-only"] = SerialOpen::kNoPermission;
  answers["/dev/held"] = SerialOpen::kBusy;
  answers["/dev/odd"] = SerialOpen::kFailed;
  struct {
    std::string value;
    const char* message;
  } cases[] = {
      {"/dev/ttyACM0:", "invalid source Speed"},
      {"/dev/ttyACM0:0", "invalid source Speed"},
      {"/dev/ttyACM0:9601", "invalid source Speed"},
      {"/dev/ttyACM0:50", "invalid source Speed"},
      {"/dev/ttyACM0:1843200", "invalid source Speed"},
      {"/dev/ttyACM0:4294967296", "invalid source Speed"},  // would wrap to 0
      {"/dev/ttyACM0:" + k30Digits, "invalid source Speed"},
      {"/dev/missing", "invalid source device - not found"},
      {"/dev/missing:9600x", "invalid source device - not found"},  // a path, no speed
      {"/dev/file", "invalid source device - not a character device"},
      {"/dev/null:9600", "invalid source device - not a serial device"},
      {"/dev/root-only", "invalid source device - no permission"},
      {"/dev/held", "invalid source device - busy, held by another program"},
      {"/dev/odd", "invalid source device - cannot be opened"},
      {"/dev/" + std::string(4096, 'a'), "invalid source device - not found"},
      {std::string("/dev/tty\0S0", 11), "invalid source device - not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, Failure(ParseSourceArgument, c.value)) << c.value;
    EXPECT_EQ("", config.sourceDevice) << c.value;
  }
  // Neither a bad speed nor a path the system cannot take is looked at.
  EXPECT_EQ((std::vector<std::string>{"/dev/missing", "/dev/missing:9600x", "/dev/file",
                                      "/dev/null", "/dev/root-only", "/dev/held", "/dev/odd"}),
            asked);
}

}  // namespace
