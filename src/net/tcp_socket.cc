#include "net/tcp_socket.h"

#include <cstring>

#include "os/clock.h"
#include "os/service_notify.h"
#include "os/socket_ops.h"

namespace {

std::uint16_t HostToNetwork16(std::uint16_t value) {
  unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value & 0xFF)};
  std::uint16_t result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

}  // namespace

TCPSocket::~TCPSocket() {
  ReplaceSocket(-1);
}

void TCPSocket::ReplaceSocket(int fd) {
  int previous = socketHandle.exchange(fd);
  if (previous >= 0) TheSocketOps().Close(previous);
  heldBack = false;
}

bool TCPSocket::CreateSocket(std::uint32_t address, int port) {
  int fd = TheSocketOps().Open();
  // A socket left over from a call without Close must not leak.
  ReplaceSocket(fd);
  noSocket = fd < 0;
  if (noSocket) return false;
  sendBoundMs = 0;
  peerAddress = PeerAddress();
  peerAddress.address = address;
  peerAddress.port = HostToNetwork16(static_cast<std::uint16_t>(port));
  return true;
}

bool TCPSocket::Connect(std::uint32_t address, int port) {
  if (!CreateSocket(address, port)) return false;
  FeedWatchdog();
  if (TheSocketOps().Connect(socketHandle.load(), peerAddress.address, peerAddress.port,
                             ConnectTimeoutMs)) {
    connected = true;
    return true;
  }
  Close();
  return false;
}

bool TCPSocket::Receive() {
  buffer[0] = 0;
  long n = TheSocketOps().Receive(socketHandle.load(), buffer, BlockCapacity);
  if (n == 0) {
    length = 0;
    return false;
  }
  if (n > 0 && n <= BlockCapacity) {
    buffer[n] = 0;
    length = static_cast<int>(n);
    return true;
  }
  buffer[0] = 0;
  length = -1;
  return true;
}

bool TCPSocket::ReceiveHeld() {
  long n = TheSocketOps().ReceiveHeld(socketHandle.load(), BlockCapacity);
  length = n > 0 && n <= BlockCapacity ? static_cast<int>(n) : (n == 0 ? 0 : -1);
  return n != 0;
}

bool TCPSocket::ReceiveMore(int timeoutMs) {
  if (length < 0 || length >= BlockCapacity) return false;
  FeedWatchdog();
  SocketOps& ops = TheSocketOps();
  int fd = socketHandle.load();
  const double start = NowSeconds();
  for (int leftMs = timeoutMs; leftMs > 0;
       leftMs = static_cast<int>(timeoutMs - (NowSeconds() - start) * 1000.0)) {
    // Without its bound the read could wait for ever: then nothing more.
    if (!ops.SetTimeout(fd, SocketOps::Direction::kReceive, leftMs)) break;
    long n = ops.Receive(fd, buffer + length, static_cast<std::size_t>(BlockCapacity - length));
    // Broken off by a stop and continue: only the rest of the bound is left.
    if (n == SocketOps::kInterrupted) continue;
    if (n <= 0 || n > BlockCapacity - length) break;
    length += static_cast<int>(n);
    buffer[length] = 0;
    return true;
  }
  buffer[length] = 0;
  return false;
}

bool TCPSocket::Send(bool moreFollows) {
  if (length > BlockCapacity) return false;
  return SendBytes(buffer, length, moreFollows);
}

void TCPSocket::Push() {
  if (!heldBack) return;
  heldBack = false;
  // Should it fail, the system sends what it holds within its 200-ms cork
  // bound.
  (void)TheSocketOps().SetOption(socketHandle.load(), SocketOps::Option::kNoDelay, 1);
}

template <typename SendStep>
bool TCPSocket::SendWhole(int count, bool moreFollows, SendStep send) {
  if (count < 0) return false;
  SocketOps& ops = TheSocketOps();
  int fd = socketHandle.load();
  FeedWatchdog();
  const double start = NowSeconds();
  bool boundCut = false;
  bool taken = true;
  for (long sent = 0; sent < count;) {
    long n = send(sent, count - sent);
    // Nothing taken now: a non-blocking link waits for room, a blocking one
    // has waited its bound already.
    const bool full = n == SocketOps::kWouldBlock;
    if (!full && (n < 0 || n > count - sent)) {
      taken = false;
      break;
    }
    if (!full) sent += n;
    if (sent == count) continue;
    int leftMs = -1;
    if (sendBoundMs > 0) {
      // The rest may wait only what is left of the block's bound.
      leftMs = static_cast<int>(sendBoundMs - (NowSeconds() - start) * 1000.0);
      // Without the shorter bound the rest could wait a whole one: the block
      // is not taken.
      if (leftMs <= 0 || !ops.SetTimeout(fd, SocketOps::Direction::kSend, leftMs)) {
        taken = false;
        break;
      }
      boundCut = true;
    }
    if (full && !ops.WaitWritable(fd, leftMs)) {
      taken = false;
      break;
    }
  }
  // Should this fail, a later send that waits longer than the short bound
  // fails and the link is rebuilt: nothing is lost unseen.
  if (boundCut) (void)ops.SetTimeout(fd, SocketOps::Direction::kSend, sendBoundMs);
  heldBack = moreFollows;
  return taken;
}

bool TCPSocket::SendBytes(const char* data, int count, bool moreFollows) {
  SocketOps& ops = TheSocketOps();
  const int fd = socketHandle.load();
  return SendWhole(count, moreFollows, [&](long sent, long left) {
    return ops.Send(fd, data + sent, static_cast<std::size_t>(left), moreFollows);
  });
}

bool TCPSocket::SendHeld(int count, bool moreFollows) {
  SocketOps& ops = TheSocketOps();
  const int fd = socketHandle.load();
  return SendWhole(count, moreFollows, [&](long, long left) {
    return ops.SendHeld(fd, static_cast<std::size_t>(left), moreFollows);
  });
}

bool TCPSocket::SetNonBlocking() {
  return TheSocketOps().SetNonBlocking(socketHandle.load());
}

bool TCPSocket::SetTimeouts(int ms) {
  sendBoundMs = ms;
  return TheSocketOps().SetTimeouts(socketHandle.load(), ms);
}

bool TCPSocket::SetRelayOptions() {
  SocketOps& ops = TheSocketOps();
  const int fd = socketHandle.load();
  bool noDelay = ops.SetOption(fd, SocketOps::Option::kNoDelay, 1);
  bool buffer = ops.SetOption(fd, SocketOps::Option::kSendBufferBytes, SendBufferBytes);
  bool unacknowledged =
      ops.SetOption(fd, SocketOps::Option::kUnacknowledgedMs, UnacknowledgedLimitMs);
  return noDelay && buffer && unacknowledged;
}

void TCPSocket::Close() {
  ReplaceSocket(-1);
  connected = false;
}

void TCPSocket::ShutDown() {
  int fd = socketHandle.load();
  if (fd >= 0) TheSocketOps().ShutDown(fd);
  connected = false;
}
