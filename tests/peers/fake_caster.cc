#include "fake_caster.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr size_t kMaxRequestBytes = 8192;
constexpr int kRequestTimeoutMs = 10000;
constexpr const char kEndOfRequest[] = "\r\n\r\n";

}  // namespace

const char kCasterGarbage[] = "\x01\x02 no caster here \xff\xfe\r\n";

CasterScript CasterScript::Accept() {
  return CasterScript();
}

CasterScript CasterScript::Reply(const std::string& text, After after) {
  CasterScript s;
  s.reply = {text};
  s.after = after;
  return s;
}

CasterScript CasterScript::ReplyInPieces(const std::vector<std::string>& pieces, int pauseMs) {
  CasterScript s;
  s.reply = pieces;
  s.piecePauseMs = pauseMs;
  return s;
}

CasterScript CasterScript::CloseWithoutReply() {
  CasterScript s;
  s.reply.clear();
  s.after = After::kClose;
  return s;
}

CasterScript CasterScript::Silent() {
  CasterScript s;
  s.reply.clear();
  return s;
}

CasterScript CasterScript::Garbage() {
  return Reply(kCasterGarbage);
}

CasterScript CasterScript::AcceptThenStopReading() {
  CasterScript s;
  s.after = After::kStopReading;
  return s;
}

CasterScript CasterScript::AcceptThenClose() {
  CasterScript s;
  s.after = After::kClose;
  return s;
}

CasterScript CasterScript::AcceptThenReadSlowly(size_t bytes, int pauseMs) {
  CasterScript s;
  s.after = After::kReadSlowly;
  s.readBytes = bytes;
  s.readPauseMs = pauseMs;
  return s;
}

FakeCaster::FakeCaster(int port, int receiveBufferBytes, bool listenNow, const std::string& address,
                       int maxSegmentBytes)
    : PeerServer(port, listenNow, receiveBufferBytes, address, maxSegmentBytes) {
  Start();
}

FakeCaster::~FakeCaster() {
  Stop();
}

bool FakeCaster::WaitForRequest(int index, double timeoutSeconds) {
  return WaitForRecord(
      index, [](const Connection& c) { return c.request.find(kEndOfRequest) != std::string::npos; },
      timeoutSeconds);
}

void FakeCaster::Serve(int& fd, int index) {
  const CasterScript script = scripts_.For(index);
  if (!ReadRequest(fd, index, kEndOfRequest, kMaxRequestBytes, kRequestTimeoutMs) &&
      (PeerClosed(index) || stopping())) {
    return;
  }
  // No coalescing of the pieces.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t i = 0; i < script.reply.size(); ++i) {
    if (i > 0 && script.piecePauseMs > 0 && !Pump(fd, index, script.piecePauseMs)) return;
    if (!SendAll(fd, index, script.reply[i])) return;
  }
  switch (script.after) {
    case CasterScript::After::kRecord:
      PumpUntilClosed(fd, index);
      break;
    case CasterScript::After::kStopReading:
      IdleUntilClosed(fd, index);
      break;
    case CasterScript::After::kClose:
      CloseConnection(fd, index, false);
      break;
    case CasterScript::After::kReset:
      CloseConnection(fd, index, true);
      break;
    case CasterScript::After::kResetOnData:
      for (int waited = 0; Record(index).receivedCount == 0 && waited < 10000; waited += 10) {
        if (!Pump(fd, index, 10)) return;
      }
      CloseConnection(fd, index, true);
      break;
    case CasterScript::After::kReadSlowly:
      PumpSlowlyUntilClosed(fd, index, script.readBytes, script.readPauseMs);
      break;
  }
}
