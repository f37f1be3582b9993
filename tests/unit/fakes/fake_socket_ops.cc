#include "fake_socket_ops.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace {

// Whether the call fails: while `*failures` is above 0, counting it down.
bool Fails(int* failures) {
  if (*failures <= 0) return false;
  --*failures;
  return true;
}

}  // namespace

int FakeSocketOps::Open() {
  if (failOpen) {
    log.push_back("open failed");
    errno = EMFILE;  // as socket() says it
    return -1;
  }
  int fd = nextFd_++;
  openFds.insert(fd);
  log.push_back("open " + std::to_string(fd));
  return fd;
}

bool FakeSocketOps::Connect(int fd, std::uint32_t address, std::uint16_t port, int timeoutMs) {
  int hostPort = ntohs(port);
  FakePeer& peer = peers_[hostPort];
  ++peer.connectAttempts;
  peer.address = address;
  peer.connectTimeoutMs = timeoutMs;
  bool ok = true;
  if (!peer.connectResults.empty()) {
    ok = peer.connectResults.front();
    peer.connectResults.pop_front();
  }
  log.push_back("connect " + std::to_string(fd) + " " + std::to_string(hostPort) +
                (ok ? " ok" : " failed"));
  if (!ok) {
    errno = peer.connectErrors.empty() ? ECONNREFUSED : peer.connectErrors.front();
    if (!peer.connectErrors.empty()) peer.connectErrors.pop_front();
  }
  if (ok) {
    ++peer.connects;
    peer.nonBlocking = false;
    peer.timeoutMs = 0;
    peer.sendTimeoutMs = 0;
    peer.receiveTimeoutMs = 0;
    peer.options.clear();
    portOfFd_[fd] = hostPort;
  }
  return ok;
}

FakePeer* FakeSocketOps::PeerOf(int fd) {
  auto it = portOfFd_.find(fd);
  if (it == portOfFd_.end() || openFds.count(fd) == 0) return nullptr;
  return &peers_[it->second];
}

long FakeSocketOps::Receive(int fd, char* data, std::size_t capacity) {
  FakePeer* peer = PeerOf(fd);
  if (peer == nullptr) return -1;
  ++peer->receiveCalls;
  FakeAnswer answer = peer->whenEmpty;
  if (!peer->receives.empty()) {
    answer = peer->receives.front();
    peer->receives.pop_front();
  }
  int boundMs = peer->nonBlocking ? 0 : peer->receiveTimeoutMs;
  if (boundMs > 0 && answer.delayMs > boundMs) {
    // The bound passes first; the answer is still to come.
    Advance(boundMs);
    peer->receives.push_front(answer.After(answer.delayMs - boundMs));
    return -1;
  }
  Advance(answer.delayMs);
  switch (answer.kind) {
    case FakeAnswer::kData: {
      std::size_t n = answer.bytes.size() < capacity ? answer.bytes.size() : capacity;
      std::memcpy(data, answer.bytes.data(), n);
      if (n < answer.bytes.size())
        peer->receives.push_front(FakeAnswer::Data(answer.bytes.substr(n)));
      return static_cast<long>(n);
    }
    case FakeAnswer::kClosed:
      return 0;
    case FakeAnswer::kInterrupted:
      return kInterrupted;
    case FakeAnswer::kWouldBlock:
    case FakeAnswer::kError:
      return -1;
  }
  return -1;
}

long FakeSocketOps::Send(int fd, const char* data, std::size_t length, bool more) {
  FakePeer* peer = PeerOf(fd);
  if (peer == nullptr) return -1;
  long taken = static_cast<long>(length);
  if (!peer->sendResults.empty()) {
    taken = peer->sendResults.front().taken;
    Advance(peer->sendResults.front().delayMs);
    peer->sendResults.pop_front();
  }
  if (taken > 0) {
    peer->sent.append(data, static_cast<std::size_t>(taken));
    peer->sends.emplace_back(data, static_cast<std::size_t>(taken));
    peer->sendsMore.push_back(more);
  }
  return taken;
}

// A fake output always has room again: a scripted send answers for it.
bool FakeSocketOps::WaitWritable(int fd, int) {
  return PeerOf(fd) != nullptr;
}

bool FakeSocketOps::SetNonBlocking(int fd) {
  FakePeer* peer = PeerOf(fd);
  if (peer == nullptr || Fails(&peer->nonBlockingFailures)) return false;
  peer->nonBlocking = true;
  return true;
}

bool FakeSocketOps::SetTimeouts(int fd, int ms) {
  FakePeer* peer = PeerOf(fd);
  if (peer == nullptr || Fails(&peer->timeoutsFailures)) return false;
  peer->timeoutMs = ms;
  peer->sendTimeoutMs = ms;
  peer->receiveTimeoutMs = ms;
  return true;
}

bool FakeSocketOps::SetTimeout(int fd, Direction direction, int ms) {
  FakePeer* peer = PeerOf(fd);
  if (peer == nullptr) return false;
  if (direction == Direction::kSend) {
    peer->sendTimeoutMs = ms;
    peer->sendTimeouts.push_back(ms);
  } else {
    peer->receiveTimeoutMs = ms;
    peer->receiveTimeouts.push_back(ms);
  }
  return true;
}

bool FakeSocketOps::SetOption(int fd, Option option, int value) {
  FakePeer* peer = PeerOf(fd);
  if (peer == nullptr || failOptions || Fails(&peer->optionFailures)) return false;
  peer->options[option] = value;
  if (option == Option::kNoDelay && value == 1) ++peer->noDelaySets;
  return true;
}

void FakeSocketOps::Advance(int ms) {
  if (clock != nullptr && ms > 0) clock->now += ms / 1000.0;
}

void FakeSocketOps::ShutDown(int fd) {
  shutDownFds.insert(fd);
  log.push_back("shutdown " + std::to_string(fd));
}

void FakeSocketOps::Close(int fd) {
  openFds.erase(fd);
  portOfFd_.erase(fd);
  log.push_back("close " + std::to_string(fd));
}
