#include "config/command_line.h"

#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/argument_values.h"
#include "config/credentials.h"
#include "os/process.h"
#include "os/secret_bytes.h"
#include "output/console.h"

namespace {

using ValueParser = bool (*)(std::string_view value, RunConfig* config, std::string* err);

bool CopyProtocolPath(std::string_view value, RunConfig* config, std::string*) {
  config->protocolPath = std::string(value);
  return true;
}

struct OptionPass {
  const char* name;
  ValueParser parse;
  const char* missing;  // when the option has no value after it, or is absent
  bool required;
  bool namesProtocolFile;
};

// In the order in which they run: every "-q" is parsed before any "-c".
constexpr OptionPass kPasses[] = {
    {"-q", ParseSourceArgument, "invalid arguments - missing source host", true, false},
    {"-c", ParseCasterArgument, "invalid arguments - missing caster host", true, false},
    {"-r", ParseRetryArgument, "invalid arguments - missing attempts/time", true, false},
    {"-p", CopyProtocolPath, "invalid arguments - missing protocol file name", false, true},
    {"-i", ParseDisconnectArgument, "invalid arguments - missing disconnect time", false, false},
};

bool IsOption(const char* argument, const char* name) {
  return argument != nullptr && std::strcmp(argument, name) == 0;
}

// The help screen after the program name, up to its last line end.
constexpr char kHelpText[] =
    "\tHELP :\n"
    "\n"
    "call program with following arguments :\n"
    "\n"
    "\t-q <source host>:<source port>\n"
    "\t\t-c <caster host>:<caster port>:<mountpoint>:<password>\n"
    "\t\t-r <attempts>:<time>\n"
    "\t\t-p <protocol file>\n"
    "\t\t-i disconnect time <time>\n"
    "\n"
    "explanations :\n"
    "\t-q <>:<> -c <>:<>:<> -r <>:<>\tare essential arguments\n"
    "\t:<password>\t\t\tis optional\n"
    "\t<attempts>\t\t\tnumber of attempts for connection,\n"
    "\t\t\t\t\t'0' for infinite number of attempts\n"
    "\t<time>\t\t\t\tinterval between connection attempts in\n"
    "\t\t\t\t\tseconds, should be > 0\n"
    "\t-p <protocol file>\t\tis optional - it specifies the name for\n"
    "\t\t\t\t\tthe protocol file\n"
    "\t\t\t\t\tno protocol is created without\n"
    "\t\t\t\t\tthis argument\n"
    "\n"
    "\t-i <time>\t\t\tis optional - force disconnect after\n"
    "\t\t\t\t\t<time> minutes and then reconnect,\n"
    "\t\t\t\t\tshould be between 12 and 120\n"
    "use 'Ctrl + c' to quit program during execution \n"
    "the argument '-h' or '/?' will cause this HELP on the screen\n";

// What follows the third colon of a "-c" value, or null.
char* PasswordOf(char* value) {
  int colons = 0;
  for (char* p = value; *p != '\0'; ++p) {
    if (*p == ':' && ++colons == 3) return p + 1;
  }
  return nullptr;
}

const char* ProgramName(int argc, const char* const* argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

}  // namespace

CommandLineResult ParseCommandLineCore(int argc, const char* const* argv, RunConfig* config,
                                       bool* protocolEnabled, std::string* err) {
  if (argc <= 1) return CommandLineResult::kNoArguments;
  if (argc == 2) {
    if (IsOption(argv[1], "/?") || IsOption(argv[1], "-h")) return CommandLineResult::kHelp;
    *err = "invalid program arguments";
    return CommandLineResult::kError;
  }
  RunConfig parsed;
  bool protocol = false;
  for (const OptionPass& pass : kPasses) {
    bool found = false;
    // Option names stand only at odd positions; the argument after one is its value.
    for (int i = 1; i < argc; i += 2) {
      if (!IsOption(argv[i], pass.name)) continue;
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        *err = pass.missing;
        return CommandLineResult::kError;
      }
      if (!pass.parse(argv[i + 1], &parsed, err)) return CommandLineResult::kError;
      found = true;
    }
    if (pass.required && !found) {
      *err = pass.missing;
      return CommandLineResult::kError;
    }
    if (pass.namesProtocolFile) protocol = found;
  }
  *config = parsed;
  if (protocol) *protocolEnabled = true;
  return CommandLineResult::kRun;
}

void WipeCasterPasswords(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!IsOption(argv[i], "-c") || argv[i + 1] == nullptr) continue;
    char* password = PasswordOf(argv[i + 1]);
    if (password != nullptr) std::memset(password, '\0', std::strlen(password));
  }
}

void WipeEnvironmentPasswords(int argc, char** argv, char** env) {
  if (env == nullptr) return;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!IsOption(argv[i], "-c") || argv[i + 1] == nullptr) continue;
    char* const value = argv[i + 1];
    const char* const password = PasswordOf(value);
    if (password == nullptr || *password == '\0') continue;
    for (char** entry = env; *entry != nullptr; ++entry) {
      char* text = std::strchr(*entry, '=');
      if (text == nullptr) continue;
      ++text;
      char* wiped = nullptr;
      if (std::strcmp(text, value) == 0) {
        wiped = PasswordOf(text);
      } else if (std::strcmp(text, password) == 0) {
        wiped = text;
      }
      if (wiped != nullptr) explicit_bzero(wiped, std::strlen(wiped));
    }
  }
}

void ShowNoArgumentsError(Console& console, const char* programName) {
  console.LineEnd();
  console.Print("ERROR :\tprogram needs parameters");
  console.LineEnd(LineKind::kError);
  console.LineEnd();
  ShowHelp(console, programName);
}

bool ParseCommandLine(Console& console, int argc, char** argv, RunConfig* config,
                      bool* protocolEnabled, ProgramEnd* end) {
  // The parse reads a copy, so that the passwords leave the argument vector
  // before any name is resolved, any wait and any end; the copy holds them, so
  // it lies where a core dump does not look.
  std::size_t total = 0;
  for (int i = 0; i < argc; ++i) total += (argv[i] != nullptr ? std::strlen(argv[i]) : 0) + 1;
  SecretBytes texts;
  texts.reserve(total);
  std::vector<const char*> copy;
  for (int i = 0; i < argc; ++i) {
    copy.push_back(argv[i] != nullptr ? texts.data() + texts.size() : nullptr);
    if (argv[i] != nullptr) texts.append(argv[i]);
    texts.append(std::string_view("", 1));
  }
  copy.push_back(nullptr);
  WipeEnvironmentPasswords(argc, argv, environ);
  WipeCasterPasswords(argc, argv);
  CloseArgumentGaps(argc, argv);

  std::string err;
  switch (ParseCommandLineCore(argc, copy.data(), config, protocolEnabled, &err)) {
    case CommandLineResult::kRun:
      // A password the command line leaves out may come from the unit's
      // credentials.
      if (config->password.empty() &&
          ReadPasswordCredential(std::getenv("CREDENTIALS_DIRECTORY"), &config->password, &err) ==
              CredentialResult::kError) {
        break;
      }
      return true;
    case CommandLineResult::kNoArguments:
      ShowNoArgumentsError(console, ProgramName(argc, copy.data()));
      console.ShowReturnPrompt();
      *end = {kExitBadConfiguration, "program needs parameters"};
      return false;
    case CommandLineResult::kHelp:
      ShowHelp(console, ProgramName(argc, copy.data()));
      console.ShowReturnPrompt();
      *end = {kExitUserEnd, "help shown"};
      return false;
    case CommandLineResult::kError:
      break;
  }
  console.ShowFatalError(err);
  *end = {LaterRunMayPass() ? kExitMayRecover : kExitBadConfiguration, err};
  return false;
}

void ShowHelp(Console& console, const char* programName) {
  console.Print(programName != nullptr ? programName : "");
  console.Print(kHelpText);
  console.LineEnd();
}
