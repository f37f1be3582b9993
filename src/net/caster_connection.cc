#include "net/caster_connection.h"

#include <cstring>

#include "config/run_config.h"
#include "net/source_connection.h"
#include "os/clock.h"
#include "os/process.h"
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
    if (link.length == TCPSocket::ReceiveCapacity) return;
  }
}

// The reply read: the data area as a text, up to its first 0.
std::string ReplyText(const TCPSocket& link) {
  return std::string(link.buffer, strnlen(link.buffer, sizeof link.buffer));
}

}  // namespace

void ComposeLoginRequest(TCPSocket& link, const std::string& password,
                         const std::string& mountpoint) {
  std::string request = "SOURCE " + password + " /" + mountpoint + "\r\n" + "Source-Agent: NTRIP " +
                        kProductString + "\r\n" + "\r\n";
  std::size_t n = request.size();
  if (n > static_cast<std::size_t>(TCPSocket::ReceiveCapacity)) n = TCPSocket::ReceiveCapacity;
  std::memcpy(link.buffer, request.data(), n);
  link.length = static_cast<int>(n);
}

bool LoginAccepted(std::string_view reply) {
  return reply.find("OK\r\n") != std::string_view::npos;
}

void ConnectCaster(TCPSocket& link, const std::string& host, int port, std::atomic<bool>& connected,
                   const std::string& mountpoint, const std::string& password, int attempts,
                   int retryInterval, bool protocolOn, TCPSocket& sourceLink) {
  double pauseMs = retryInterval * 1000.0;
  bool loggedIn = false;
  std::string shown;  // the last refused reply, neutralised
  for (int loginTry = 1; loginTry <= kLoginTries && !loggedIn; ++loginTry) {
    ClearStatusArea();
    Print("connect to caster ...");
    LineEnd();
    int succeeded =
        RunAttemptLoop("caster", link, host, port, connected, attempts, pauseMs, &sourceLink);
    SetCursor(kOutcomeColumn, kOutcomeRow);
    if (!connected) {
      PrintGiveUpLines("caster", attempts, retryInterval);
      if (protocolOn) LogEvent("could not connect to caster");
      ReadOneByte();
      ExitProcess();
    }
    // Bounds the reply, every later send, and unacknowledged data.
    link.SetTimeouts(kCasterTimeoutMs);
    Print("caster connection successful after ");
    PrintInt(succeeded);
    Print(" attempt(s)");
    LineEnd();
    LineEnd();
    if (protocolOn) LogEvent("caster connection successful");

    NotifyStatus("logging in to caster");
    ComposeLoginRequest(link, password, mountpoint);
    if (!link.Send()) LogEvent("da war die NULL im send");
    // A timeout, a close or an error before any byte leave the empty text.
    ReadLoginReply(link, NowSeconds());
    std::string reply = ReplyText(link);
    if (LoginAccepted(reply)) {
      loggedIn = true;
      break;
    }
    shown = NeutralisePeerText(reply);
    ShowPeerReply(shown);
    if (protocolOn) LogEvent(kRefusalEvent + shown);
    connected = false;
    link.Close();
    NotifyStatus("caster refused the login (" + std::to_string(loginTry) + " of " +
                 std::to_string(kLoginTries) + "), waiting before the next login");
    SleepMs(kRefusalPauseMs);
  }
  if (!loggedIn) FatalError(shown);
}
