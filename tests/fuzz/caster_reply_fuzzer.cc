// Fuzzes the handling of a caster's login reply. The input is what the first
// caster connection sends, cut into pieces (of a size that depends on the
// input), before it closes; every later connection accepts, so ConnectCaster
// always returns. Checked: the login request goes out whole, the reply is read
// until the piece holding its first line feed (or its end, or 10000 bytes),
// the acceptance test (a reply holding "OK\r\n" logs in at once), and that a
// refused reply reaches the console and the protocol file only as its
// neutralised text: every byte outside printable ASCII but TAB, LF and a CR
// right before an LF as \xNN, whatever the byte value.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "test_console.h"
#include "test_protocol_file.h"

namespace {

constexpr std::size_t kMaxInputBytes = 50000;
constexpr int kCasterPort = 2101;
constexpr int kSourcePort = 2102;
const char kAcceptance[] = "ICY 200 OK\r\n";
const char kRequest[] =
    "SOURCE pw:x /MOUNT\r\nSource-Agent: NTRIP Brindlewagoner, Version 1.6\r\n\r\n";
const char kConnectedLine[] = "caster connection successful after 1 attempt(s)\n\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "caster reply fuzzer: %s\n", what);
  std::abort();
}

// The first caster connection answers with `input` in pieces of `pieceBytes`,
// then closes; the others as the fake is told.
class ReplyingSockets : public FakeSocketOps {
 public:
  ReplyingSockets(const std::string& input, std::size_t pieceBytes)
      : input_(input), pieceBytes_(pieceBytes) {}

  bool Connect(int fd, std::uint32_t address, std::uint16_t port, int timeoutMs) override {
    bool ok = FakeSocketOps::Connect(fd, address, port, timeoutMs);
    if (ok && ntohs(port) == kCasterPort && firstFd_ < 0) firstFd_ = fd;
    return ok;
  }

  long Receive(int fd, char* data, std::size_t capacity) override {
    if (fd != firstFd_) return FakeSocketOps::Receive(fd, data, capacity);
    std::size_t n = std::min({pieceBytes_, input_.size() - read, capacity});
    std::memcpy(data, input_.data() + read, n);
    read += n;
    return static_cast<long>(n);
  }

  std::size_t read = 0;  // bytes of the input the relay has read

 private:
  const std::string input_;
  const std::size_t pieceBytes_;
  int firstFd_ = -1;
};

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

// The text as the protocol file stores it: every line feed as CR LF.
std::string Stored(const std::string& text) {
  std::string stored;
  for (char c : text) {
    if (c == '\n') stored += '\r';
    stored += c;
  }
  return stored;
}

// The stored text read back: every CR LF as a line feed.
std::string Unstored(const std::string& stored) {
  std::string text;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;
    text += stored[i];
  }
  return text;
}

// Whether byte `i` of `text` may appear raw: printable ASCII, TAB, LF, or a
// CR right before an LF.
bool MayAppearRaw(const std::string& text, std::size_t i) {
  unsigned char byte = static_cast<unsigned char>(text[i]);
  if ((byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n') return true;
  return byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
}

bool AllMayAppearRaw(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!MayAppearRaw(text, i)) return false;
  }
  return true;
}

// The reply as it must be shown: every other byte as \x and two lower-case
// hex digits.
std::string Neutralised(const std::string& reply) {
  std::string shown;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (MayAppearRaw(reply, i)) {
      shown += reply[i];
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(reply[i]));
    shown += escaped;
  }
  return shown;
}

// Where the read of the reply must stop: after the piece holding the first
// line feed, at the end of the input, or when the data area is full.
std::size_t ExpectedReadEnd(const std::string& input, std::size_t pieceBytes) {
  std::size_t end = std::min<std::size_t>(input.size(), TCPSocket::BlockCapacity);
  std::size_t lineFeed = input.find('\n');
  if (lineFeed != std::string::npos && lineFeed < end) {
    end = std::min(end, (lineFeed / pieceBytes + 1) * pieceBytes);
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t pieceBytes = 1 + size % 17;

  ReplyingSockets ops(input, pieceBytes);
  FakeClock clock;
  ops.clock = &clock;
  StringSink sink(/*terminal=*/false);
  InstallSocketOps(&ops);
  InstallClock(&clock);
  TestConsole console;
  console.Use(sink);
  if (!OpenProtocolFile(ProtocolPath())) Fail("cannot open the protocol file");

  FakePeer& caster = ops.Peer(kCasterPort);
  caster.whenEmpty = FakeAnswer::Data(kAcceptance);

  TCPSocket link;
  TCPSocket sourceSocket;
  TCPSourceLink sourceLink(sourceSocket);
  ConnectCaster(console, link, "127.0.0.1", kLoopbackAddress, kCasterPort, "MOUNT", "pw:x", 0, 1,
                sourceLink);
  console->Flush();
  CloseProtocolFile();

  if (!link.connected) Fail("returned without the login");
  if (caster.sends.empty() || caster.sends[0] != kRequest) Fail("login request not sent whole");
  for (const std::string& sent : caster.sends) {
    if (sent != kRequest) Fail("something else than the request sent to the caster");
  }
  if (ops.read != ExpectedReadEnd(input, pieceBytes)) Fail("reply read to the wrong end");
  const std::string reply = input.substr(0, ops.read);
  // Judged as a text, up to its first 0 byte; shown and recorded whole.
  const bool acceptedAtOnce = reply.substr(0, reply.find('\0')).find("OK\r\n") != std::string::npos;
  if (acceptedAtOnce != (caster.connects == 1)) Fail("acceptance test wrong");
  if (ops.Peer(kSourcePort).receiveCalls != 0) Fail("source read although the caster was up");

  if (!AllMayAppearRaw(sink.text)) Fail("raw control or non-ASCII byte on the console");
  const std::string file = ReadProtocolFile(ProtocolPath());
  if (!AllMayAppearRaw(Unstored(file))) Fail("raw control or non-ASCII byte in the file");

  const std::string shown = Neutralised(reply);
  if (!acceptedAtOnce && sink.text.find(kConnectedLine + shown + "\n") == std::string::npos) {
    Fail("refused reply not shown whole and neutralised");
  }
  const std::string refusal = Stored(std::string("casters  response :\t") + shown + "\n\n");
  const bool recorded = file.find(refusal) != std::string::npos;
  if (!acceptedAtOnce && !recorded) Fail("refused reply not recorded whole and neutralised");
  if (acceptedAtOnce && file.find("casters  response") != std::string::npos) {
    Fail("accepted reply recorded as a refusal");
  }

  InstallClock(nullptr);
  InstallSocketOps(nullptr);
  return 0;
}
