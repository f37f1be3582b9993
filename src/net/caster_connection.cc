#include "net/caster_connection.h"

#include <cerrno>
#include <cstring>

#include "net/connect_attempts.h"
#include "os/clock.h"
#include "os/run_config.h"
#include "os/service_notify.h"
#include "output/console.h"
#include "output/peer_text.h"
#include "output/protocol_file.h"
#include "output/screen_layout.h"

namespace {

constexpr char kRefusalEvent[] = "casters  response :\t";

// Reads the login reply into the link's data area, piece after piece, until it
// holds a line feed, the caster closes, the area is full, or the bound has
// passed since `sentAt` (one bound for the whole reply).
void ReadLoginReply(TCPSocket& link, double sentAt) {
  link.length = 0;
  link.buffer[0] = 0;
  for (;;) {
    int leftMs = static_cast<int>(kCasterTimeoutMs - (NowSeconds() - sentAt) * 1000.0);
    int before = link.length;
    if (leftMs <= 0 || !link.ReceiveMore(leftMs)) return;
    if (std::memchr(link.buffer + before, '\n', link.length - before) != nullptr) return;
    if (link.length == TCPSocket::BlockCapacity) return;
  }
}

// Bounds the login reply and every block sent, and readies the link for
// relaying.
bool SettleCasterLink(TCPSocket& link) {
  return link.SetTimeouts(kCasterTimeoutMs) && link.SetRelayOptions();
}

// Every byte of the reply read, a 0 byte included.
std::string_view ReceivedReply(const TCPSocket& link) {
  return std::string_view(link.buffer, link.length > 0 ? static_cast<std::size_t>(link.length) : 0);
}

// The reply as the acceptance reads it: a text, up to its first 0 byte.
std::string_view ReplyText(std::string_view received) {
  return received.substr(0, received.find('\0'));
}

}  // namespace

void ComposeLoginRequest(SecretBytes* request, std::string_view password,
                         std::string_view mountpoint) {
  request->clear();
  for (std::string_view part : {std::string_view("SOURCE "), password, std::string_view(" /"),
                                mountpoint, std::string_view("\r\nSource-Agent: NTRIP "),
                                std::string_view(kProductString), std::string_view("\r\n\r\n")}) {
    request->append(part);
  }
}

bool LoginAccepted(std::string_view reply) {
  return reply.find("OK\r\n") != std::string_view::npos;
}

CasterLogin ConnectCaster(Console& console, TCPSocket& link, const std::string& host,
                          std::uint32_t address, int port, const std::string& mountpoint,
                          std::string_view password, int attempts, int retryInterval,
                          SourceLink& sourceLink) {
  double pauseMs = retryInterval * 1000.0;
  std::string shown;    // the last refused reply, neutralised
  SecretBytes request;  // never in the link's data area, which dumps hold
  const AttemptStep attempt = [&] {
    if (link.Connect(address, port) && SettleCasterLink(link)) return true;
    if (link.noSocket) ShowNoSocket(console);
    const int error = errno;
    link.Close();  // one that could not be settled is not kept
    errno = error;
    return false;
  };
  const std::string shownAddress = host + ":" + std::to_string(port);
  for (int loginTry = 1; loginTry <= kLoginTries; ++loginTry) {
    console.ClearStatusArea();
    console.Print("connect to caster ...");
    console.LineEnd();
    int succeeded =
        RunAttemptLoop(console, "caster", shownAddress, attempt, attempts, pauseMs, &sourceLink);
    console.SetCursor(kOutcomeColumn, kOutcomeRow);
    if (!link.connected) {
      PrintGiveUpLines(console, "caster", attempts, retryInterval);
      LogEvent("could not connect to caster");
      return CasterLogin::kUnreachable;
    }
    console.Print("caster connection successful after ");
    console.PrintInt(succeeded);
    console.Print(" attempt(s)");
    console.LineEnd();
    console.LineEnd();
    LogEvent("caster connection successful");

    NotifyStatus("logging in to caster");
    ComposeLoginRequest(&request, password, mountpoint);
    if (!link.SendBytes(request.data(), static_cast<int>(request.size()))) {
      LogEvent("da war die NULL im send");
    }
    // A timeout, a close or an error before any byte leave the empty text.
    ReadLoginReply(link, NowSeconds());
    const std::string_view received = ReceivedReply(link);
    if (LoginAccepted(ReplyText(received))) return CasterLogin::kAccepted;
    // Shown and recorded is all that came, so a 0 byte hides nothing after it.
    shown = NeutralisePeerText(received);
    console.ShowPeerReply(shown);
    LogEvent(kRefusalEvent + shown);
    link.Close();
    NotifyStatus("caster refused the login (" + std::to_string(loginTry) + " of " +
                 std::to_string(kLoginTries) + "), waiting before the next login");
    console.Pause(kRefusalPauseMs);
  }
  console.ShowFatalError(shown, LineKind::kPeer);
  return CasterLogin::kRefused;
}
