#include "config/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/argument_values.h"
#include "fake_name_lookup.h"
#include "help_screen.h"
#include "os/console_sink.h"
#include "output/console.h"
#include "string_sink.h"
#include "test_console.h"

namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

const Args kSource = {"-q", "1.2.3.4:2101"};
const Args kCaster = {"-c", "5.6.7.8:2102:MP:pw"};
const Args kRetry = {"-r", "3:7"};

Args Join(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class CommandLineTest : public ::testing::Test {
 protected:
  // Runs the core on "prog" followed by `args`.
  CommandLineResult Parse(const Args& args) {
    std::vector<const char*> argv = {"prog"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    err.clear();
    return ParseCommandLineCore(static_cast<int>(args.size() + 1), argv.data(), &config,
                                &protocolEnabled, &err);
  }
  // The message of a command line that must fail.
  std::string Error(const Args& args) {
    EXPECT_EQ(CommandLineResult::kError, Parse(args));
    return err;
  }

  FakeNameLookup names;
  RunConfig config;
  bool protocolEnabled = false;
  std::string err;
  // Where ParseCommandLine shows its ends.
  StringSink shown;
  Console screen{shown};
};

TEST_F(CommandLineTest, DispatchOnTheArgumentCount) {
  EXPECT_EQ(CommandLineResult::kNoArguments, Parse({}));
  EXPECT_EQ(CommandLineResult::kHelp, Parse({"-h"}));
  EXPECT_EQ(CommandLineResult::kHelp, Parse({"/?"}));
  for (const char* single : {"-H", "-q", "/?x", "-help", "h", "", "-h ", "/"}) {
    EXPECT_EQ("invalid program arguments", Error({single})) << single;
  }
  // "-h" with a second argument stands at position 1 as no option name.
  EXPECT_EQ("invalid arguments - missing source host", Error({"-h", "x"}));
  EXPECT_EQ("invalid arguments - missing source host", Error({"-h", "-h"}));

  // An empty argument vector (argc 0) is the no-argument case too.
  const char* none[] = {nullptr};
  EXPECT_EQ(CommandLineResult::kNoArguments,
            ParseCommandLineCore(0, none, &config, &protocolEnabled, &err));
}

TEST_F(CommandLineTest, CompleteOptionsFillTheConfiguration) {
  ASSERT_EQ(CommandLineResult::kRun, Parse(Join({kSource, kCaster, kRetry})));
  EXPECT_EQ("1.2.3.4", config.sourceHost);
  EXPECT_EQ(2101, config.sourcePort);
  EXPECT_EQ("5.6.7.8", config.casterHost);
  EXPECT_EQ(2102, config.casterPort);
  EXPECT_EQ("MP", config.mountpoint);
  EXPECT_EQ("pw", config.password);
  EXPECT_EQ(3, config.attempts);
  EXPECT_EQ(7, config.retryInterval);
  EXPECT_EQ(0, config.disconnectMinutes);
  EXPECT_FALSE(protocolEnabled);
  EXPECT_EQ("", config.protocolPath);
}

TEST_F(CommandLineTest, EveryCommandLineMessage) {
  struct {
    Args args;
    const char* message;
  } cases[] = {
      {Join({kCaster, kRetry}), "invalid arguments - missing source host"},
      {Join({kSource, kRetry}), "invalid arguments - missing caster host"},
      {Join({kSource, kCaster}), "invalid arguments - missing attempts/time"},
      {Join({kSource, kCaster, kRetry, {"-q"}}), "invalid arguments - missing source host"},
      {Join({kSource, kCaster, kRetry, {"-c"}}), "invalid arguments - missing caster host"},
      {Join({kSource, kCaster, kRetry, {"-r"}}), "invalid arguments - missing attempts/time"},
      {Join({kSource, kCaster, kRetry, {"-p"}}), "invalid arguments - missing protocol file name"},
      {Join({kSource, kCaster, kRetry, {"-i"}}), "invalid arguments - missing disconnect time"},
      // One extra argument in front moves every option name to an even position.
      {Join({{"extra"}, kSource, kCaster, kRetry}), "invalid arguments - missing source host"},
      // A wrong caster value and a missing source: the source pass comes first.
      {Join({{"-c", "bad"}, kRetry}), "invalid arguments - missing source host"},
      // The value after "-q" is "-c", whatever it looks like.
      {Join({{"-q", "-c", "5.6.7.8:2102:MP"}, kRetry}), "invalid source IP/Port parameter"},
      // Case and prefixes do not make an option.
      {Join({{"-Q", "1.2.3.4:2101", "-qq", "1.2.3.4:2101"}, kCaster, kRetry}),
       "invalid arguments - missing source host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, Error(c.args)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CommandLineTest, FirstFaultInPassOrderWhateverItsPlace) {
  const Args badSource = {"-q", "1.2.3.4"};
  const Args badCaster = {"-c", "5.6.7.8:2102"};
  const Args badRetry = {"-r", "3"};
  const Args badProtocol = {"-p"};  // last position
  const Args badDisconnect = {"-i", "9"};
  EXPECT_EQ("invalid source IP/Port parameter",
            Error(Join({badDisconnect, badRetry, badCaster, badSource, {"-p"}})));
  EXPECT_EQ("invalid caster IP/Port/Mountpoint parameter",
            Error(Join({badDisconnect, badRetry, badCaster, kSource, badProtocol})));
  EXPECT_EQ("invalid Attempts/Time parameter",
            Error(Join({badDisconnect, badRetry, kCaster, kSource, badProtocol})));
  EXPECT_EQ("invalid arguments - missing protocol file name",
            Error(Join({badDisconnect, kRetry, kCaster, kSource, badProtocol})));
  EXPECT_EQ("invalid disconnect parameter - must be between 10 and 120",
            Error(Join({badDisconnect, kRetry, kCaster, kSource})));
  // Within one pass the leftmost faulty occurrence is reported.
  EXPECT_EQ("invalid source IP/Port parameter",
            Error(Join({{"-q", "nocolon", "-q", "1.2.3.4:1"}, kCaster, kRetry})));
}

TEST_F(CommandLineTest, PassesResolveAllSourcesBeforeAnyCaster) {
  names.addresses = {{"src1", "10.0.0.1"}, {"src2", "10.0.0.2"}, {"cst", "10.0.0.3"}};
  ASSERT_EQ(CommandLineResult::kRun,
            Parse({"-c", "cst:80:m", "-q", "src1:80", "-r", "1:1", "-q", "src2:80"}));
  EXPECT_EQ((std::vector<std::string>{"src1", "src2", "cst"}), names.asked);
  EXPECT_EQ("10.0.0.2", config.sourceHost);
  EXPECT_EQ("10.0.0.3", config.casterHost);
}

TEST_F(CommandLineTest, RepeatedOptionsKeepTheLastAndCheckEvery) {
  ASSERT_EQ(CommandLineResult::kRun, Parse(Join({kSource,
                                                 kCaster,
                                                 kRetry,
                                                 {"-q", "9.9.9.9:999", "-r", "0:1"},
                                                 {"-c", "8.8.8.8:88:", "-i", "10", "-i", "20"}})));
  EXPECT_EQ("9.9.9.9", config.sourceHost);
  EXPECT_EQ(999, config.sourcePort);
  EXPECT_EQ("8.8.8.8", config.casterHost);
  EXPECT_EQ("", config.mountpoint);
  EXPECT_EQ("", config.password);
  EXPECT_EQ(0, config.attempts);
  EXPECT_EQ(20, config.disconnectMinutes);
  // An invalid earlier value ends the parse although a later one is valid.
  EXPECT_EQ("invalid source Port", Error(Join({{"-q", "1.2.3.4:22"}, kSource, kCaster, kRetry})));
  // A lone "-q" at the end, although an earlier one was valid.
  EXPECT_EQ("invalid arguments - missing source host",
            Error(Join({kSource, kCaster, kRetry, {"-q"}})));
}

TEST_F(CommandLineTest, OnlyOddPositionsAreOptionNames) {
  // "-q" as the value of "-p" is a file name; the unknown "-x" and its value
  // are skipped wherever they stand.
  ASSERT_EQ(
      CommandLineResult::kRun,
      Parse(Join(
          {{"-x", "-r"}, {"-p", "-q"}, kSource, {"zzz", "-c"}, kCaster, kRetry, {"-y", "-i"}})));
  EXPECT_TRUE(protocolEnabled);
  EXPECT_EQ("-q", config.protocolPath);
  EXPECT_EQ("1.2.3.4", config.sourceHost);
  EXPECT_EQ(0, config.disconnectMinutes);
}

TEST_F(CommandLineTest, DisconnectAnywhereAndProtocolPathAsTyped) {
  const Args disconnect = {"-i", "30"};
  for (const Args& args :
       {Join({disconnect, kSource, kCaster, kRetry}), Join({kSource, kCaster, disconnect, kRetry}),
        Join({kSource, kCaster, kRetry, disconnect})}) {
    ASSERT_EQ(CommandLineResult::kRun, Parse(args));
    EXPECT_EQ(30, config.disconnectMinutes);
  }
  const std::string longPath = "/tmp/" + std::string(1000, 'p') + " x:y";
  ASSERT_EQ(CommandLineResult::kRun, Parse(Join({kSource, {"-p", longPath}, kCaster, kRetry})));
  EXPECT_TRUE(protocolEnabled);
  EXPECT_EQ(longPath, config.protocolPath);
  // An empty name is left to the opening of the file.
  ASSERT_EQ(CommandLineResult::kRun, Parse(Join({kSource, kCaster, kRetry, {"-p", ""}})));
  EXPECT_EQ("", config.protocolPath);
}

// Bad inputs of every kind in every option: never a crash, always the exact
// message. Names are answered by the fake lookup, which knows none.
TEST_F(CommandLineTest, HostileValuesEndInTheExactMessage) {
  const std::string huge(100000, 'a');
  const std::string hugeDigits(100000, '7');
  const std::string hugeColons(100000, ':');
  const std::string digits30 = "123456789012345678901234567890";
  struct {
    const char* option;
    std::string value;
    const char* message;
  } cases[] = {
      {"-q", "", "invalid source IP/Port parameter"},
      {"-q", ":", "invalid source Port"},
      {"-q", ":::", "invalid source Port"},
      {"-q", hugeColons, "invalid source Port"},
      {"-q", huge, "invalid source IP/Port parameter"},
      {"-q", "1.2.3.4:" + hugeDigits, "invalid source Port"},
      {"-q", huge + ":80", "invalid source IP parameter"},
      {"-q", "\xff\xfe\x01:80", "invalid source IP parameter"},
      {"-q", "1.2.3.4:\xd9\xa1\xd9\xa0", "invalid source Port"},
      {"-q", "1.2.3.4:" + digits30, "invalid source Port"},
      {"-c", "", "invalid caster IP/Port/Mountpoint parameter"},
      {"-c", ":", "invalid caster IP/Port/Mountpoint parameter"},
      {"-c", "::", "invalid caster Port"},
      {"-c", hugeColons, "invalid caster Port"},
      {"-c", huge, "invalid caster IP/Port/Mountpoint parameter"},
      {"-c", "1.2.3.4:80:" + huge, "invalid caster Mountpoint - at most 99 characters"},
      {"-c", "1.2.3.4:80:m:" + huge, "invalid caster Password - at most 99 characters"},
      {"-c", "1.2.3.4:80:m:" + hugeColons, "invalid caster Password - at most 99 characters"},
      {"-c", huge + ":80:m", "invalid caster IP parameter"},
      {"-c", "1.2.3.4:" + digits30 + ":m", "invalid caster Port"},
      {"-c", "\xc3\xa9\xc3\xa9:80:m", "invalid caster IP parameter"},
      {"-r", "", "invalid Attempts/Time parameter"},
      {"-r", ":", "invalid Attempts parameter"},
      {"-r", "::", "invalid Attempts parameter"},
      {"-r", "1::", "invalid Time parameter"},
      {"-r", hugeColons, "invalid Attempts parameter"},
      {"-r", hugeDigits, "invalid Attempts/Time parameter"},
      {"-r", hugeDigits + ":1", "invalid Attempts parameter"},
      {"-r", "1:" + hugeDigits, "invalid Time parameter"},
      {"-r", digits30 + ":1", "invalid Attempts parameter"},
      {"-r", "1:" + digits30, "invalid Time parameter"},
      {"-r", "\xef\xbc\x91:1", "invalid Attempts parameter"},
      {"-i", "", "invalid disconnect parameter"},
      {"-i", ":", "invalid disconnect parameter"},
      {"-i", hugeColons, "invalid disconnect parameter"},
      {"-i", hugeDigits, "invalid disconnect parameter"},
      {"-i", digits30, "invalid disconnect parameter"},
      {"-i", "\xd9\xa3\xd9\xa0", "invalid disconnect parameter"},
  };
  for (const auto& c : cases) {
    Args args = Join({kSource, kCaster, kRetry, {c.option, c.value}});
    EXPECT_EQ(c.message, Error(args)) << c.option << " " << c.value.substr(0, 40);
  }
}

// The arguments in one block, as the kernel lays them out for a process.
class ArgumentBlock {
 public:
  explicit ArgumentBlock(const std::vector<std::string>& args) {
    for (const std::string& arg : args) block_.append(arg).push_back('\0');
    for (std::size_t at = 0; at < block_.size(); at += std::strlen(&block_[at]) + 1) {
      argv_.push_back(&block_[at]);
    }
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv_.size() - 1); }
  char** argv() { return argv_.data(); }
  const std::string& text() const { return block_; }

 private:
  std::string block_;
  std::vector<char*> argv_;
};

TEST_F(CommandLineTest, ParseCommandLineWipesEveryParsedPassword) {
  std::vector<std::string> args = {
      "prog", "-c", "5.6.7.8:2102:MP:se:cr:et", "-q", "1.2.3.4:2101", "-r",
      "3:7",  "-c", "5.6.7.8:2102:MP:two",      "-p", "-c",           "-i",
      "10",   "-x", "1.1.1.1:1:m:keep"};
  ArgumentBlock block(args);
  ProgramEnd end;
  ASSERT_TRUE(
      ParseCommandLine(screen, block.argc(), block.argv(), &config, &protocolEnabled, &end));
  EXPECT_EQ("two", config.password);
  EXPECT_EQ("-c", config.protocolPath);

  std::string expected;
  for (const std::string& arg : args) {
    std::string kept = arg;
    if (arg == "5.6.7.8:2102:MP:se:cr:et" || arg == "5.6.7.8:2102:MP:two") {
      kept = "5.6.7.8:2102:MP:" + std::string(arg.size() - 16, '\0');
    }
    expected.append(kept).push_back('\0');
  }
  EXPECT_EQ(expected, block.text());
}

// A name lookup is a wait: while it runs, the argument vector already shows
// no password, neither of the "-c" being resolved nor of a later one.
TEST_F(CommandLineTest, PasswordsAreGoneWhileANameIsResolved) {
  ArgumentBlock block({"prog", "-q", "source.example:2101", "-c", "caster.example:2102:MP:se:cr",
                       "-r", "3:7", "-c", "caster.example:2102:MP:two"});
  const std::string wiped =
      "prog\0-q\0source.example:2101\0-c\0caster.example:2102:MP:\0\0\0\0\0\0-r\0"
      "3:7\0-c\0caster.example:2102:MP:\0\0\0\0"s;
  // Notes, at each lookup, whether the argument vector then shows a password.
  struct WatchingLookup : NameLookup {
    WatchingLookup(const ArgumentBlock& block, const std::string& wiped)
        : block(block), wiped(wiped) {}
    bool LookUp(const std::string& name, std::string* dotted) override {
      seen.push_back(name + " " + (block.text() == wiped ? "wiped" : "shows a password"));
      *dotted = name == "source.example" ? "10.0.0.1" : "10.0.0.2";
      return true;
    }
    const ArgumentBlock& block;
    const std::string& wiped;
    std::vector<std::string> seen;
  } lookup(block, wiped);
  InstallNameLookup(&lookup);
  ProgramEnd end;
  const bool parsed =
      ParseCommandLine(screen, block.argc(), block.argv(), &config, &protocolEnabled, &end);
  InstallNameLookup(&names);
  ASSERT_TRUE(parsed);
  const std::vector<std::string>& seen = lookup.seen;
  EXPECT_EQ((std::vector<std::string>{"source.example wiped", "caster.example wiped",
                                      "caster.example wiped"}),
            seen);
  EXPECT_EQ("two", config.password);
  EXPECT_EQ("10.0.0.2", config.casterHost);
}

// The command line's ends, and the status each leaves: help is a user's end,
// a wrong command line is one that no later run mends, and a name that did
// not resolve or a device not there may be found at a later run.
TEST_F(CommandLineTest, EndsSayHowTheProgramEnds) {
  StringSink sink;
  TestConsole console;
  struct : NameLookup {
    bool LookUp(const std::string&, std::string*) override { return false; }
  } noNames;
  InstallNameLookup(&noNames);
  struct : DeviceCheck {
    SerialOpen Check(const std::string& path) override {
      if (path == "/dev/ttyHELD") return SerialOpen::kBusy;
      return path == "/dev/ttyFILE" ? SerialOpen::kNotCharacterDevice : SerialOpen::kNotFound;
    }
  } devices;
  InstallDeviceCheck(&devices);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;
    const char* lastLine;
  } cases[] = {
      {{"prog", "-h"}, kExitUserEnd, "help shown", "press Return\n"},
      {{"prog"}, kExitBadConfiguration, "program needs parameters", "press Return\n"},
      {{"prog", "-q", "1.2.3.4:0", "-c", "5.6.7.8:2101:M", "-r", "1:1"},
       kExitBadConfiguration,
       "invalid source Port",
       "ERROR :\tinvalid source Port\npress Return\n"},
      {{"prog", "-q", "1.2.3.4:2101", "-c", "no.such.name:2101:M", "-r", "1:1"},
       kExitMayRecover,
       "invalid caster IP parameter",
       "ERROR :\tinvalid caster IP parameter\npress Return\n"},
      // A receiver not plugged in yet, or held for a moment, may be there later.
      {{"prog", "-q", "/dev/ttyGONE", "-c", "5.6.7.8:2101:M", "-r", "1:1"},
       kExitMayRecover,
       "invalid source device - not found",
       "ERROR :\tinvalid source device - not found\npress Return\n"},
      {{"prog", "-q", "/dev/ttyHELD", "-c", "5.6.7.8:2101:M", "-r", "1:1"},
       kExitMayRecover,
       "invalid source device - busy, held by another program",
       "ERROR :\tinvalid source device - busy, held by another program\npress Return\n"},
      {{"prog", "-q", "/dev/ttyFILE", "-c", "5.6.7.8:2101:M", "-r", "1:1"},
       kExitBadConfiguration,
       "invalid source device - not a character device",
       "ERROR :\tinvalid source device - not a character device\npress Return\n"},
      {{"prog", "-q", "/dev/ttyFILE:9601", "-c", "5.6.7.8:2101:M", "-r", "1:1"},
       kExitBadConfiguration,
       "invalid source Speed",
       "ERROR :\tinvalid source Speed\npress Return\n"},
  };
  for (const auto& c : cases) {
    sink.text.clear();
    console.Use(sink);
    ArgumentBlock block(c.args);
    ProgramEnd end;
    EXPECT_FALSE(
        ParseCommandLine(console, block.argc(), block.argv(), &config, &protocolEnabled, &end))
        << c.text;
    EXPECT_EQ(c.status, end.status) << c.text;
    EXPECT_EQ(c.text, end.text);
    const std::string last = c.lastLine;
    EXPECT_EQ(last, sink.text.substr(sink.text.size() - std::min(sink.text.size(), last.size())))
        << c.text;
  }
  InstallNameLookup(&names);
  InstallDeviceCheck(nullptr);
}

class ShowHelpTest : public ::testing::Test {
 protected:
  ShowHelpTest() { console.Use(sink); }
  StringSink sink;
  TestConsole console;
};

TEST_F(ShowHelpTest, HelpScreenStartsWithTheProgramNameAsGiven) {
  ShowHelp(console, "./bin/my relay");
  EXPECT_EQ(std::string("./bin/my relay") + kHelpAfterName, sink.text);
}

// The journal's form of console text: each line without the blanks and
// tabs around it, as a message, empty lines left out.
std::string AsJournalLines(const std::string& text) {
  std::string lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    lines += "<6>" + line.substr(first, line.find_last_not_of(" \t") - first + 1) + "\n";
  }
  return lines;
}

// The help screen on each output: a pipe and a terminal (the screen is
// cleared only after the command line) get the same bytes; the journal one
// message per line.
TEST_F(ShowHelpTest, HelpScreenOnEveryOutput) {
  const std::string screen = std::string("relay") + kHelpAfterName;
  const struct {
    const char* name;
    bool terminal;
    bool journal;
    std::string expected;
  } cases[] = {
      {"pipe", false, false, screen},
      {"terminal", true, false, screen},
      {"journal", false, true, AsJournalLines(screen)},
  };
  for (const auto& c : cases) {
    StringSink output(c.terminal);
    output.journal = c.journal;
    console.Use(output);
    ShowHelp(console, "relay");
    EXPECT_EQ(c.expected, output.text) << c.name;
  }
  console.Use(sink);
}

TEST_F(ShowHelpTest, NoArgumentsShowsTheErrorLineThenTheHelp) {
  ShowNoArgumentsError(console, "relay");
  EXPECT_EQ(std::string("\nERROR :\tprogram needs parameters\n\nrelay") + kHelpAfterName,
            sink.text);
}

}  // namespace

namespace {

// Each environment entry after the wipe, as far as its first NUL.
std::vector<std::string> WipedEnvironment(std::vector<std::string> argv,
                                          std::vector<std::string> env) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> entries;
  for (std::string& e : env) entries.push_back(e.data());
  entries.push_back(nullptr);
  WipeEnvironmentPasswords(static_cast<int>(argv.size()), args.data(), entries.data());
  std::vector<std::string> shown;
  for (const std::string& e : env) {
    shown.push_back(e.c_str());
    // What follows the first NUL is NUL bytes only.
    EXPECT_EQ(std::string(e.size() - shown.back().size(), '\0'), e.substr(shown.back().size()))
        << e;
  }
  return shown;
}

TEST(WipeEnvironmentPasswordsTest, CopiesOfThePasswordLeaveTheEnvironmentAndNothingElse) {
  const std::vector<std::string> argv = {"relay", "-q", "1.2.3.4:5", "-c", "h:2101:M:s3cr:et"};
  EXPECT_EQ((std::vector<std::string>{"CASTER=h:2101:M:", "PASSWORD=", "OTHER=s3cr:et!",
                                      "LIKE=h:2101:M:s3cr:etc", "PLAIN=x", "NOVALUE"}),
            WipedEnvironment(argv, {"CASTER=h:2101:M:s3cr:et", "PASSWORD=s3cr:et", "OTHER=s3cr:et!",
                                    "LIKE=h:2101:M:s3cr:etc", "PLAIN=x", "NOVALUE"}));
  // No password, or "-c" where a value stands: nothing to wipe.
  EXPECT_EQ((std::vector<std::string>{"CASTER=h:2101:M", "EMPTY="}),
            WipedEnvironment({"relay", "-c", "h:2101:M"}, {"CASTER=h:2101:M", "EMPTY="}));
  EXPECT_EQ((std::vector<std::string>{"V=-c"}),
            WipedEnvironment({"relay", "-q", "-c", "h:1:M:pw"}, {"V=-c"}));
  EXPECT_EQ((std::vector<std::string>{"V=h:1:M:pw"}),
            WipedEnvironment({"relay", "-q", "-c", "h:1:M:pw"}, {"V=h:1:M:pw"}));
}

}  // namespace
