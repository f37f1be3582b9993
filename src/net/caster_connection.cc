#include "net/caster_connection.h"

#include <cstring>

#include "config/run_config.h"
#include "net/source_connection.h"
#include "os/clock.h"
#include "os/process.h"
#include "output/console.h"
#include "output/protocol_file.h"

namespace {

constexpr int kOutcomeRow = 19;
constexpr char kRefusalEvent[] = "casters  response :\t";

// The reply of the last Receive: the buffer read as a text, up to its first 0.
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
  std::string reply;
  for (int loginTry = 1; loginTry <= kLoginTries && !loggedIn; ++loginTry) {
    ClearStatusArea();
    Print("connect to caster ...");
    LineEnd();
    int succeeded = RunAttemptLoop(link, host, port, connected, attempts, pauseMs, &sourceLink);
    SetCursor(0, kOutcomeRow);
    if (!connected) {
      PrintGiveUpLines("caster", attempts, retryInterval);
      if (protocolOn) LogEvent("could not connect to caster");
      ReadOneByte();
      ExitProcess();
    }
    // Bounds the wait for the reply and every later send to the caster.
    link.SetTimeouts(kCasterTimeoutMs);
    Print("caster connection successful after ");
    PrintInt(succeeded);
    Print(" attempt(s)");
    LineEnd();
    LineEnd();
    if (protocolOn) LogEvent("caster connection successful");

    ComposeLoginRequest(link, password, mountpoint);
    if (!link.Send()) LogEvent("da war die NULL im send");
    // One read only: a timeout, a close or an error leave the empty text.
    link.Receive();
    reply = ReplyText(link);
    if (LoginAccepted(reply)) {
      loggedIn = true;
      break;
    }
    ShowPeerReply(reply);
    if (protocolOn) LogEvent(kRefusalEvent + reply);
    connected = false;
    link.Close();
    SleepMs(kRefusalPauseMs);
  }
  if (!loggedIn) FatalError(EscapeControlBytes(reply));
}
