#include "peer_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPollSliceMs = 10;  // how often a waiting thread looks at the stop flag
constexpr int kMaxConnections = 4096;
constexpr size_t kReadChunkBytes = 65536;

SteadyClock::time_point After(double seconds) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

int MillisecondsLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void AppendCapped(std::string* record, const char* data, size_t n, size_t cap) {
  if (record->size() >= cap) return;
  record->append(data, std::min(n, cap - record->size()));
}

}  // namespace

PeerServer::PeerServer(int port, bool listenNow, int receiveBufferBytes, const std::string& address)
    : address_(address), port_(port), receiveBufferBytes_(receiveBufferBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (MakeListener() && listenNow) {
    listening_ = listen(listenFd_, SOMAXCONN) == 0;
  }
}

PeerServer::~PeerServer() {
  // Derived destructors call Stop(); this one only covers a Start() never made.
  Stop();
  if (listenFd_ >= 0) close(listenFd_);
}

bool PeerServer::MakeListener() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receiveBufferBytes_ > 0) {
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes_, sizeof receiveBufferBytes_);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof addr;
  if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

void PeerServer::Start() {
  acceptThread_ = std::thread(&PeerServer::AcceptLoop, this);
}

void PeerServer::Stop() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void PeerServer::JoinFinishedThreads() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (threadDone_[i] && threads_[i].joinable()) finished.push_back(std::move(threads_[i]));
    }
  }
  for (std::thread& t : finished) t.join();
}

bool PeerServer::StartListening() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listening_) return true;
  if (listenFd_ < 0 && !MakeListener()) return false;
  listening_ = listen(listenFd_, SOMAXCONN) == 0;
  return listening_;
}

void PeerServer::StopListening() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!listening_) return;
  listening_ = false;
  // The accept thread must let go of the descriptor before it is closed.
  changed_.wait(lock, [this] { return pollingFd_ != listenFd_ || stop_; });
  close(listenFd_);
  // A fresh socket keeps the port bound, so connections are refused.
  MakeListener();
}

bool PeerServer::bound() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listenFd_ >= 0;
}

bool PeerServer::listening() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listening_;
}

void PeerServer::AcceptLoop() {
  while (!stop_) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = listening_ ? listenFd_ : -1;
      pollingFd_ = fd;
    }
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, kPollSliceMs);
    if (ready <= 0) JoinFinishedThreads();
    std::lock_guard<std::mutex> lock(mutex_);
    pollingFd_ = -1;
    changed_.notify_all();
    if (ready <= 0 || fd < 0 || !listening_ || fd != listenFd_) continue;
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    if (static_cast<int>(connections_.size()) >= kMaxConnections) {
      close(conn);
      continue;
    }
    int index = static_cast<int>(connections_.size());
    connections_.emplace_back();
    threadDone_.push_back(false);
    threads_.emplace_back(&PeerServer::RunConnection, this, conn, index);
    changed_.notify_all();
  }
}

void PeerServer::RunConnection(int fd, int index) {
  Serve(fd, index);
  if (fd >= 0) close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  connections_[index].ended = true;
  threadDone_[index] = true;
  changed_.notify_all();
}

void PeerServer::RecordReceived(int index, const char* data, size_t n, bool asRequest) {
  if (!asRequest) OnReceived(index, data, n);
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = connections_[index];
  if (asRequest) {
    AppendCapped(&c.request, data, n, kPeerRecordCapBytes);
  } else {
    AppendCapped(&c.received, data, n, recordCap_);
    c.receivedCount += n;
  }
  changed_.notify_all();
}

void PeerServer::MarkPeerClosed(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_[index].peerClosed = true;
  changed_.notify_all();
}

bool PeerServer::ReadOnce(int fd, int index, size_t maxBytes) {
  char buffer[kReadChunkBytes];
  ssize_t n = recv(fd, buffer, std::min(sizeof buffer, maxBytes), 0);
  if (n > 0) {
    RecordReceived(index, buffer, static_cast<size_t>(n), false);
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  MarkPeerClosed(index);
  return false;
}

bool PeerServer::Pump(int fd, int index, int ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  do {
    if (stop_) return false;
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, std::min(kPollSliceMs, MillisecondsLeft(deadline)));
    if (ready > 0 && !ReadOnce(fd, index)) return false;
  } while (SteadyClock::now() < deadline);
  return !stop_;
}

bool PeerServer::SendAll(int fd, int index, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (stop_) return false;
    pollfd p = {fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && !ReadOnce(fd, index)) return false;
    if (!(p.revents & POLLOUT)) continue;
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      MarkPeerClosed(index);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Connection& c = connections_[index];
    AppendCapped(&c.sent, bytes.data() + done, static_cast<size_t>(n), recordCap_);
    c.sentCount += static_cast<size_t>(n);
    done += static_cast<size_t>(n);
    changed_.notify_all();
  }
  return true;
}

void PeerServer::PumpUntilClosed(int fd, int index) {
  while (Pump(fd, index, 1000)) {
  }
}

void PeerServer::PumpSlowlyUntilClosed(int fd, int index, size_t bytes, int pauseMs) {
  while (!stop_) {
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, kPollSliceMs);
    if (ready == 0) continue;
    if (ready < 0 || !ReadOnce(fd, index, bytes)) return;
    const auto resume = SteadyClock::now() + std::chrono::milliseconds(pauseMs);
    while (!stop_ && SteadyClock::now() < resume) {
      poll(nullptr, 0, std::min(kPollSliceMs, MillisecondsLeft(resume)));
    }
  }
}

void PeerServer::IdleUntilClosed(int fd, int index) {
  while (!stop_) {
    pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, kPollSliceMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      MarkPeerClosed(index);
      return;
    }
  }
}

bool PeerServer::ReadRequest(int fd, int index, const std::string& terminator, size_t maxBytes,
                             int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  std::string request;
  char buffer[512];
  while (request.size() < maxBytes && SteadyClock::now() < deadline && !stop_) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, std::min(kPollSliceMs, MillisecondsLeft(deadline))) <= 0) continue;
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, maxBytes - request.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      MarkPeerClosed(index);
      return false;
    }
    const size_t before = request.size();
    request.append(buffer, static_cast<size_t>(n));
    size_t end = request.find(terminator);
    if (end != std::string::npos) {
      end += terminator.size();
      RecordReceived(index, request.data() + before, end - before, true);
      if (end < request.size()) {
        RecordReceived(index, request.data() + end, request.size() - end, false);
      }
      return true;
    }
    RecordReceived(index, buffer, static_cast<size_t>(n), true);
  }
  return false;
}

void PeerServer::CloseConnection(int& fd, int index, bool reset) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[index].ended = true;
    changed_.notify_all();
  }
  if (reset) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    // The end of data first; a close with unread bytes would send a reset
    // that can take the last bytes with it, so read on for a while.
    shutdown(fd, SHUT_WR);
    constexpr int kLingerReadMs = 5000;
    Pump(fd, index, kLingerReadMs);
  }
  close(fd);
  fd = -1;
}

template <typename Predicate>
bool PeerServer::WaitFor(double timeoutSeconds, Predicate condition) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, After(timeoutSeconds), condition);
}

int PeerServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

int PeerServer::OpenConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  int open = 0;
  for (const Connection& c : connections_) open += !c.ended && !c.peerClosed;
  return open;
}

PeerServer::Connection PeerServer::Record(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= static_cast<int>(connections_.size())) return Connection();
  return connections_[index];
}

size_t PeerServer::TotalReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t total = 0;
  for (const Connection& c : connections_) total += c.receivedCount;
  return total;
}

bool PeerServer::WaitForConnections(int count, double timeoutSeconds) {
  return WaitFor(timeoutSeconds, [&] { return static_cast<int>(connections_.size()) >= count; });
}

bool PeerServer::WaitForReceived(int index, size_t bytes, double timeoutSeconds) {
  return WaitFor(timeoutSeconds, [&] {
    return index < static_cast<int>(connections_.size()) &&
           connections_[index].receivedCount >= bytes;
  });
}

bool PeerServer::WaitForTotalReceived(size_t bytes, double timeoutSeconds) {
  return WaitFor(timeoutSeconds, [&] {
    size_t total = 0;
    for (const Connection& c : connections_) total += c.receivedCount;
    return total >= bytes;
  });
}

bool PeerServer::WaitForPeerClose(int index, double timeoutSeconds) {
  return WaitFor(timeoutSeconds, [&] {
    return index < static_cast<int>(connections_.size()) && connections_[index].peerClosed;
  });
}

bool PeerServer::WaitForRecord(int index, const std::function<bool(const Connection&)>& condition,
                               double timeoutSeconds) {
  return WaitFor(timeoutSeconds, [&] {
    return index < static_cast<int>(connections_.size()) && condition(connections_[index]);
  });
}
