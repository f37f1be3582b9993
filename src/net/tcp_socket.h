// TCPSocket: one outgoing IPv4 TCP connection with its own fixed data area. A
// received block stays in `buffer` with its count in `length`; a block to send
// is put there first. The socket calls go through the installed SocketOps.
// The interrupt thread calls ShutDown while the main thread may be in a call on
// the same link: that call then fails, and the process ends right after.
#ifndef BRINDLEWAGONER_NET_TCP_SOCKET_H_
#define BRINDLEWAGONER_NET_TCP_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <string>

// Where Connect connects to: the port and the IPv4 address in network byte
// order.
struct PeerAddress {
  std::uint16_t port = 0;
  std::uint32_t address = 0;
};

class TCPSocket {
 public:
  // The size of the data area: the most that one Receive takes and that one
  // Send sends.
  static constexpr int BlockCapacity = 10000;
  // Every connect attempt gives up after this long.
  static constexpr int ConnectTimeoutMs = 21000;
  // The caster link while it relays (SetRelayOptions). An outage is bridged
  // by the kernel's retransmissions, whose timer doubles while no
  // acknowledgement comes, so the first one that gets through after an
  // outage of T seconds comes up to about 2 T and more after the cut (39 s
  // after 15 s measured at 150 +- 100 ms each way). 50 s carries an outage of
  // 15 s, and is how long a caster that vanished silently goes unnoticed.
  static constexpr int UnacknowledgedLimitMs = 50000;
  // Room for what the source sends meanwhile: the kernel keeps twice this
  // for its books, about 260 KB of stream (43 s of 6 KB/s), and the memory
  // stays bounded (the kernel's own sizing goes up to 4 MiB). The largest that
  // an unprivileged process gets from a stock kernel (net.core.wmem_max).
  static constexpr int SendBufferBytes = 212992;

  TCPSocket() = default;
  // Closes the socket if there is one, connected or not.
  ~TCPSocket();
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  // A new stream socket and `peerAddress` for `address` (network byte order)
  // and `port`; no connection yet. False, with `noSocket`, when no socket
  // could be made (the caller shows it: ShowNoSocket).
  bool CreateSocket(std::uint32_t address, int port);
  // CreateSocket, then a connect that gives up after ConnectTimeoutMs. True and
  // `connected` once up, the socket in blocking mode; false with no socket left
  // open otherwise.
  bool Connect(std::uint32_t address, int port);
  // One receive of at most BlockCapacity bytes into `buffer`, a 0 byte after
  // the data. True with `length` 1..10000 (data) or -1 (nothing pending, or an
  // error); false with `length` 0 when the peer closed.
  bool Receive();
  // One receive into the rest of the data area, after the `length` bytes
  // already there, waiting at most `timeoutMs` in all (a wait that a stop and
  // continue broke off goes on for what is left). True with `length` grown
  // when bytes came; false when the peer closed, the wait ran out or the
  // receive failed, with `length` and the bytes kept. A 0 byte follows the
  // data.
  bool ReceiveMore(int timeoutMs);
  // Sends the first `length` bytes of `buffer`; a send that the kernel cuts
  // short is continued with the rest, on a non-blocking link once it takes
  // bytes again. True once all of them were taken; false when a send fails
  // or, after SetTimeouts, its bound passes for the block as a whole.
  // With `moreFollows`, the system may hold the bytes back for a fuller
  // segment until a send without it, or until Push.
  bool Send(bool moreFollows = false);
  // Send for `count` bytes at `data` instead of the data area (a block that
  // must not be copied there).
  bool SendBytes(const char* data, int count, bool moreFollows = false);
  // Receive for the relay's path: the block is held by the socket calls
  // (out of the process where the system can), not in `buffer`, for
  // SendHeld; the same results in `length`.
  bool ReceiveHeld();
  // SendBytes for the first `count` bytes of the block that the last
  // ReceiveHeld, of any link, holds.
  bool SendHeld(int count, bool moreFollows);
  // Sends at once whatever a Send with `moreFollows` left held back.
  void Push();
  // Switches the current socket to non-blocking mode.
  bool SetNonBlocking();
  // Bounds the current socket: every later blocking receive and every block
  // that Send sends.
  bool SetTimeouts(int ms);
  // Settles the current socket for relaying over a link that may drop for a
  // while: every block goes out at once (no Nagle delay, which would hold a
  // block back for up to a round trip), a send buffer of SendBufferBytes, and
  // the connection counts as broken once sent data stays unacknowledged for
  // UnacknowledgedLimitMs. True when all three were set; false when one could
  // not be (the others are set all the same).
  bool SetRelayOptions();
  // Closes the socket if there is one; `connected` = false.
  void Close();
  // Close for the interrupt thread, while the main thread may be in a call on
  // this link: the connection ends at once (the peer sees it closed and the
  // call fails), but the descriptor is kept, so it can never be reused under
  // that call; Close or the destructor releases it.
  void ShutDown();

 private:
  // Sends `count` bytes in steps of `send(sent, left)`, each the count
  // taken or -1, within the block's bound.
  template <typename SendStep>
  bool SendWhole(int count, bool moreFollows, SendStep send);
  // Holds `fd` from now on and closes the socket held until now, if any.
  void ReplaceSocket(int fd);

  std::atomic<int> socketHandle{-1};
  PeerAddress peerAddress;
  int sendBoundMs = 0;    // of the current socket; 0: none
  bool heldBack = false;  // the last send went with moreFollows

 public:
  char buffer[BlockCapacity + 1] = {};
  int length = 0;
  std::atomic<bool> connected{false};
  // Set by a CreateSocket that could make no socket, until the next one.
  bool noSocket = false;
};

#endif  // BRINDLEWAGONER_NET_TCP_SOCKET_H_
