// Fuzzes the handling of a caster's login reply. The input is the first reply
// the fake caster gives; the second is an acceptance, so ConnectCaster always
// returns. Checked: the login request goes out whole, the acceptance test
// (a reply holding "OK\r\n" logs in at once), the console shows no control
// byte but CR, LF and TAB (never an escape sequence), and the protocol file
// records a refused reply whole and byte for byte (line feeds as CR LF).
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_clock.h"
#include "fake_socket_ops.h"
#include "net/caster_connection.h"
#include "net/tcp_socket.h"
#include "os/clock.h"
#include "os/console_sink.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "string_sink.h"

namespace {

constexpr std::size_t kMaxInputBytes = 50000;
constexpr int kCasterPort = 2101;
constexpr int kSourcePort = 2102;
const char kAcceptance[] = "ICY 200 OK\r\n";
const char kRequest[] =
    "SOURCE pw:x /MOUNT\r\nSource-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "caster reply fuzzer: %s\n", what);
  std::abort();
}

// A directory of our own for the protocol file, removed at exit.
const std::string& ProtocolPath() {
  static std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brindlewagoner-fuzz-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) Fail("no temporary directory");
    static std::string file = dir + "/protocol.txt";
    static std::string removeDir = dir;
    std::atexit([] {
      unlink(file.c_str());
      rmdir(removeDir.c_str());
    });
    return file;
  }();
  return path;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return content;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  std::fclose(f);
  return content;
}

// The text as the protocol file stores it: every line feed as CR LF.
std::string Stored(const std::string& text) {
  std::string stored;
  for (char c : text) {
    if (c == '\n') stored += '\r';
    stored += c;
  }
  return stored;
}

// The reply as the relay reads it: one receive of at most the capacity, read
// as a text up to its first NUL byte.
std::string FirstReplyText(const std::string& input) {
  std::string reply = input.substr(0, TCPSocket::ReceiveCapacity);
  return reply.substr(0, reply.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);

  FakeSocketOps ops;
  FakeClock clock;
  StringSink sink(/*terminal=*/false);
  InstallSocketOps(&ops);
  InstallClock(&clock);
  InstallConsoleSink(&sink);
  ResetConsoleState();
  if (!OpenProtocolFile(ProtocolPath())) Fail("cannot open the protocol file");

  FakePeer& caster = ops.Peer(kCasterPort);
  caster.receives.push_back(FakeAnswer::Data(input));
  caster.receives.push_back(FakeAnswer::Data(kAcceptance));
  caster.whenEmpty = FakeAnswer::Data(kAcceptance);

  TCPSocket link;
  TCPSocket sourceLink;
  std::atomic<bool> connected{false};
  ConnectCaster(link, "127.0.0.1", kCasterPort, connected, "MOUNT", "pw:x", 0, 1, true, sourceLink);
  Flush();
  CloseProtocolFile();

  if (!connected || !link.connected) Fail("returned without the login");
  if (caster.sends.empty() || caster.sends[0] != kRequest) Fail("login request not sent whole");
  for (const std::string& sent : caster.sends) {
    if (sent != kRequest) Fail("something else than the request sent to the caster");
  }
  const std::string reply = FirstReplyText(input);
  const bool acceptedAtOnce = reply.find("OK\r\n") != std::string::npos;
  if (acceptedAtOnce != (caster.connects == 1)) Fail("acceptance test wrong");
  if (ops.Peer(kSourcePort).receiveCalls != 0) Fail("source read although the caster was up");

  for (char c : sink.text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0x1B) Fail("raw escape byte on the console");
    if ((byte < 0x20 && c != '\r' && c != '\n' && c != '\t') || byte == 0x7F) {
      Fail("raw control byte on the console");
    }
  }

  const std::string file = ReadFile(ProtocolPath());
  const std::string refusal = Stored(std::string("casters  response :\t") + reply + "\n\n");
  const bool recorded = file.find(refusal) != std::string::npos;
  if (!acceptedAtOnce && !recorded) Fail("refused reply not recorded whole");
  if (acceptedAtOnce && file.find("casters  response") != std::string::npos) {
    Fail("accepted reply recorded as a refusal");
  }

  InstallConsoleSink(nullptr);
  InstallClock(nullptr);
  InstallSocketOps(nullptr);
  return 0;
}
