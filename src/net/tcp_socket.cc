#include "net/tcp_socket.h"

#include <cstring>

#include "os/console_sink.h"
#include "os/socket_ops.h"

namespace {

constexpr std::uint16_t kFamilyInet = 2;  // AF_INET
constexpr char kCreateSocketError[] = "ERROR: CreateSocket TCPSocket.";

std::uint16_t HostToNetwork16(std::uint16_t value) {
  unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value & 0xFF)};
  std::uint16_t result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

}  // namespace

bool ParseDecimalQuad(const std::string& text, std::uint32_t* address) {
  unsigned char parts[4];
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      if (value > 255) return false;
      ++pos;
    }
    if (pos == start) return false;
    parts[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return false;
  // The bytes in this order are the address in network byte order.
  std::memcpy(address, parts, sizeof *address);
  return true;
}

TCPSocket::~TCPSocket() {
  if (!connected) return;
  int fd = socketHandle.exchange(-1);
  if (fd >= 0) TheSocketOps().Close(fd);
}

bool TCPSocket::CreateSocket(const std::string& host, int port) {
  int fd = TheSocketOps().Open();
  // A socket left over from a call without Close must not leak.
  int previous = socketHandle.exchange(fd);
  if (previous >= 0) TheSocketOps().Close(previous);
  if (fd < 0) {
    WriteStandardError(kCreateSocketError, sizeof kCreateSocketError - 1);
    return false;
  }
  peerAddress = PeerAddress();
  peerAddress.family = kFamilyInet;
  // Like inet_addr, a text that is no address gives 255.255.255.255.
  if (!ParseDecimalQuad(host, &peerAddress.address)) peerAddress.address = 0xFFFFFFFFu;
  peerAddress.port = HostToNetwork16(static_cast<std::uint16_t>(port));
  return true;
}

bool TCPSocket::Connect(const std::string& host, int port) {
  if (!CreateSocket(host, port)) return false;
  if (TheSocketOps().Connect(socketHandle.load(), peerAddress.address, peerAddress.port)) {
    connected = true;
    return true;
  }
  int fd = socketHandle.exchange(-1);
  if (fd >= 0) TheSocketOps().Close(fd);
  connected = false;
  return false;
}

bool TCPSocket::Receive() {
  buffer[0] = 0;
  long n = TheSocketOps().Receive(socketHandle.load(), buffer, ReceiveCapacity);
  if (n == 0) {
    length = 0;
    return false;
  }
  if (n > 0 && n <= ReceiveCapacity) {
    buffer[n] = 0;
    length = static_cast<int>(n);
    return true;
  }
  buffer[0] = 0;
  length = -1;
  return true;
}

bool TCPSocket::Send() {
  if (length < 0 || length > ReceiveCapacity) return false;
  long n = TheSocketOps().Send(socketHandle.load(), buffer, static_cast<std::size_t>(length));
  return n == length;
}

bool TCPSocket::SetNonBlocking() {
  return TheSocketOps().SetNonBlocking(socketHandle.load());
}

bool TCPSocket::SetTimeouts(int ms) {
  return TheSocketOps().SetTimeouts(socketHandle.load(), ms);
}

bool TCPSocket::Close() {
  int fd = socketHandle.exchange(-1);
  if (fd >= 0) TheSocketOps().Close(fd);
  connected = false;
  return true;
}

void TCPSocket::ShutDown() {
  int fd = socketHandle.load();
  if (fd >= 0) TheSocketOps().Shutdown(fd);
  connected = false;
}
