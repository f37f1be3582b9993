// The common part of the fake peers: a TCP server (on 127.0.0.1 unless told
// otherwise) with its own
// accept thread and one thread per accepted connection, and a record of every
// connection (bytes received and sent, whether the other side closed). The
// derived peer decides what happens on a connection (`Serve`). Everything is
// bounded: waits have deadlines, records are capped, and the destructor stops
// and joins every thread. All accessors are thread-safe.
#ifndef BRINDLEWAGONER_TESTS_PEERS_PEER_SERVER_H_
#define BRINDLEWAGONER_TESTS_PEERS_PEER_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Bytes kept per connection and direction; later bytes are only counted.
constexpr size_t kPeerRecordCapBytes = 64u << 20;

class PeerServer {
 public:
  // What is known about one accepted connection; `index` counts from 0 in
  // the order of acceptance.
  struct Connection {
    std::string request;       // the caster's login request (FakeCaster only)
    std::string received;      // bytes read from the relay (after the request)
    size_t receivedCount = 0;  // all bytes read, also beyond the cap
    std::string sent;          // bytes written to the relay
    size_t sentCount = 0;
    bool peerClosed = false;  // the relay closed (or reset) the connection
    bool ended = false;       // this side is done with the connection
  };

  virtual ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // The port, fixed from construction on (also while not listening).
  int port() const { return port_; }
  // Whether the port could be bound (false: it is taken, nothing works).
  bool bound();

  // Starts or stops accepting. While not listening the port stays bound but
  // refuses connections; connections already accepted go on. True on success.
  bool StartListening();
  void StopListening();
  bool listening();

  // Number of connections accepted so far.
  int ConnectionCount();
  // Connections accepted and not yet closed by either side.
  int OpenConnectionCount();
  // A copy of the record of connection `index` (an empty record when there is
  // no such connection yet).
  Connection Record(int index);
  // Shortcuts into the record.
  std::string Received(int index) { return Record(index).received; }
  bool PeerClosed(int index) { return Record(index).peerClosed; }
  // Bytes received from the relay over all connections.
  size_t TotalReceived();

  // Waits (bounded by the deadline) until at least `count` connections were
  // accepted; until connection `index` received at least `bytes` bytes; until
  // the relay closed connection `index`. False at the deadline.
  bool WaitForConnections(int count, double timeoutSeconds);
  bool WaitForReceived(int index, size_t bytes, double timeoutSeconds);
  bool WaitForTotalReceived(size_t bytes, double timeoutSeconds);
  bool WaitForPeerClose(int index, double timeoutSeconds);
  // Waits until `condition` holds for the record of connection `index`.
  bool WaitForRecord(int index, const std::function<bool(const Connection&)>& condition,
                     double timeoutSeconds);

 protected:
  // Binds `address`:`port` (0 for an ephemeral port), listening at once or
  // not. `receiveBufferBytes` > 0 sets SO_RCVBUF on the listener, so accepted
  // connections advertise a small window.
  PeerServer(int port, bool listenNow, int receiveBufferBytes,
             const std::string& address = "127.0.0.1");

  // Derived classes call Start() at the end of their constructor and Stop()
  // first in their destructor, so Serve never runs on a half-made object.
  void Start();
  void Stop();

  // Runs on the connection's own thread; `fd` is non-blocking and closed by
  // the caller afterwards (unless Serve closed it and set it to -1).
  virtual void Serve(int& fd, int index) = 0;

  bool stopping() const { return stop_; }
  // Bytes kept per connection and direction from now on (default
  // kPeerRecordCapBytes; 0 keeps only the counts).
  void SetRecordCap(size_t bytes) { recordCap_ = bytes; }
  // Called on the connection's thread with every block read from the relay
  // (not the request); for peers that look at the data as it comes.
  virtual void OnReceived(int index, const char* data, size_t n) {
    (void)index;
    (void)data;
    (void)n;
  }

  // Connection helpers for Serve. Each returns false when the connection is
  // over: the relay closed it (recorded), an error, or Stop().
  // Reads and records for `ms` milliseconds.
  bool Pump(int fd, int index, int ms);
  // Sends all of `bytes`, reading and recording meanwhile.
  bool SendAll(int fd, int index, const std::string& bytes);
  // Reads and records until the relay closes or Stop().
  void PumpUntilClosed(int fd, int index);
  // The same, but at most `bytes` bytes every `pauseMs` milliseconds.
  void PumpSlowlyUntilClosed(int fd, int index, size_t bytes, int pauseMs);
  // Reads nothing; returns once the relay has closed (seen as a hang-up) or
  // Stop().
  void IdleUntilClosed(int fd, int index);
  // Reads into the record's `request` until it holds `terminator`, at most
  // `maxBytes` bytes or `timeoutMs`. Bytes after the terminator go to
  // `received`. True when the terminator arrived.
  bool ReadRequest(int fd, int index, const std::string& terminator, size_t maxBytes,
                   int timeoutMs);
  // Ends the connection: a reset (SO_LINGER 0), or a normal close: the end
  // of data at once, then up to 5 s of reading until the relay closes too.
  void CloseConnection(int& fd, int index, bool reset);

 private:
  void AcceptLoop();
  // Joins the threads of connections that are over (outside the lock).
  void JoinFinishedThreads();
  void RunConnection(int fd, int index);
  bool MakeListener();
  // Records `n` bytes read on connection `index` into `request` or `received`.
  void RecordReceived(int index, const char* data, size_t n, bool asRequest);
  void MarkPeerClosed(int index);
  // One read of at most `maxBytes`; false when the connection is over.
  bool ReadOnce(int fd, int index, size_t maxBytes = SIZE_MAX);
  template <typename Predicate>
  bool WaitFor(double timeoutSeconds, Predicate condition);

  std::string address_;
  int port_ = 0;
  int receiveBufferBytes_ = 0;
  std::atomic<size_t> recordCap_{kPeerRecordCapBytes};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int listenFd_ = -1;
  bool listening_ = false;
  int pollingFd_ = -1;  // the listener the accept thread is polling, or -1
  std::vector<Connection> connections_;
  std::vector<std::thread> threads_;  // one per connection, by index
  std::vector<bool> threadDone_;      // Serve has returned: ready to join
  std::thread acceptThread_;
};

#endif  // BRINDLEWAGONER_TESTS_PEERS_PEER_SERVER_H_
