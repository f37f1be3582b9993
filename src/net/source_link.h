// The source link: what the relay does with the link to its data source,
// whatever kind it is (a TCP connection, a serial device). Each kind brings
// its own link up and down; the data of one read stays in the link until the
// next. The process-wide link, and which kind it is, is the caller's.
#ifndef BRINDLEWAGONER_NET_SOURCE_LINK_H_
#define BRINDLEWAGONER_NET_SOURCE_LINK_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "net/tcp_socket.h"
#include "os/serial_port.h"

// Sent to the source right after every connection.
constexpr char kInitialString[] = "\r\nB\r\n";

class SourceLink {
 public:
  virtual ~SourceLink() = default;
  // One attempt to bring the link up, ready to relay: connected (or opened),
  // the initial string sent, reads not blocking. True once up; false with
  // the link closed and errno telling why.
  virtual bool Open() = 0;
  // Whether the last Open failed for want of a socket (only a TCP link makes
  // one).
  virtual bool NoSocket() const { return false; }
  // Whether the link is up: from an Open that succeeded until Close or
  // ShutDown.
  virtual bool IsOpen() const = 0;
  // What Open reaches, as the journal names it: host:port, or the path.
  virtual std::string Address() const = 0;
  // One read of at most TCPSocket::BlockCapacity bytes, held for SendTo.
  // True with Length() 1..10000 (data) or -1 (nothing pending, or an error
  // that a later read may not meet); false with Length() 0 when the source is
  // gone (closed, hung up, unplugged).
  virtual bool Receive() = 0;
  virtual int Length() const = 0;
  // Sends the block of the last Receive to `caster` (TCPSocket::SendBytes).
  virtual bool SendTo(TCPSocket& caster, bool moreFollows) = 0;
  // Closes the link if it is open.
  virtual void Close() = 0;
  // Close for the interrupt thread, while the main thread may be in a call on
  // this link, at the end of the process: see TCPSocket::ShutDown.
  virtual void ShutDown() = 0;
};

// A TCP source: `socket`, connected to the peer of the last SetPeer: `address`
// (network byte order), and `host`, its text as shown.
class TCPSourceLink : public SourceLink {
 public:
  // `socket` must outlive this link.
  explicit TCPSourceLink(TCPSocket& socket) : socket_(socket) {}
  void SetPeer(const std::string& host, std::uint32_t address, int port);
  bool Open() override;
  bool NoSocket() const override { return socket_.noSocket; }
  bool IsOpen() const override { return socket_.connected; }
  std::string Address() const override { return host_ + ":" + std::to_string(port_); }
  // The block stays out of the process on its way (TCPSocket::ReceiveHeld).
  bool Receive() override { return socket_.ReceiveHeld(); }
  int Length() const override { return socket_.length; }
  bool SendTo(TCPSocket& caster, bool moreFollows) override {
    return caster.SendHeld(socket_.length, moreFollows);
  }
  void Close() override { socket_.Close(); }
  void ShutDown() override { socket_.ShutDown(); }

 private:
  TCPSocket& socket_;
  std::string host_;
  std::uint32_t address_ = 0;
  int port_ = 0;
};

// A source on a serial device, opened at the path and speed of the last
// SetDevice; the path is looked up again at every Open, so a device that
// comes back under a new node behind the same link is found.
class SerialSourceLink : public SourceLink {
 public:
  // Bound on the initial string's write, in ms.
  static constexpr int InitialWriteTimeoutMs = 1000;

  void SetDevice(const std::string& path, int speed);
  bool Open() override;
  bool IsOpen() const override { return open_; }
  std::string Address() const override { return path_; }
  // Into Data(), a 0 byte after the data.
  bool Receive() override;
  const char* Data() const { return buffer_; }
  int Length() const override { return length_; }
  bool SendTo(TCPSocket& caster, bool moreFollows) override {
    return caster.SendBytes(buffer_, length_, moreFollows);
  }
  void Close() override;
  // The device's settings put back; the process ends right after.
  void ShutDown() override;

 private:
  SerialPort port_;
  // The device stays held after ShutDown: the link's own flag says it is down.
  std::atomic<bool> open_{false};
  std::string path_;
  int speed_ = 0;
  char buffer_[TCPSocket::BlockCapacity + 1] = {};
  int length_ = 0;
};

#endif  // BRINDLEWAGONER_NET_SOURCE_LINK_H_
