#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "config/argument_values.h"
#include "full_listener.h"
#include "link_fixture.h"
#include "os/socket_ops.h"

namespace {

using TCPSocketTest = LinkTest;

std::string AddressText(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in;
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

TEST_F(TCPSocketTest, ConnectUsesTheDecimalAddressAndTheNetworkOrderPort) {
  std::uint32_t address = 0;
  ASSERT_TRUE(IsDottedQuad("010.001.002.003", &address));
  ASSERT_TRUE(sourceLink.Connect(address, kSourcePort));
  EXPECT_TRUE(sourceLink.connected);
  EXPECT_EQ("10.1.2.3", AddressText(ops.Peer(kSourcePort).address));
  EXPECT_EQ(1, ops.Peer(kSourcePort).connects);
  EXPECT_EQ(21000, ops.Peer(kSourcePort).connectTimeoutMs);
}

TEST_F(TCPSocketTest, RefusedConnectLeavesNoSocketOpen) {
  ops.Peer(kSourcePort).connectResults = {false};
  EXPECT_FALSE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
  EXPECT_FALSE(sourceLink.connected);
  EXPECT_TRUE(ops.openFds.empty());
  std::vector<std::string> expected = {"open 3", "connect 3 2101 failed", "close 3"};
  EXPECT_EQ(expected, ops.log);
}

// The connection procedure shows it; the link itself writes nothing.
TEST_F(TCPSocketTest, FailedSocketCreationIsToldByNoSocketUntilTheNextOne) {
  ops.failOpen = true;
  ::testing::internal::CaptureStderr();
  bool ok = sourceLink.Connect(kLoopbackAddress, kSourcePort);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(sourceLink.connected);
  EXPECT_TRUE(sourceLink.noSocket);
  EXPECT_EQ("", err);
  EXPECT_EQ(0, ops.Peer(kSourcePort).connectAttempts);
  // The link stays usable: the next Connect makes a new socket.
  ops.failOpen = false;
  EXPECT_TRUE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
  EXPECT_FALSE(sourceLink.noSocket);
}

TEST_F(TCPSocketTest, ReceiveAnswersDataNothingPendingAndClose) {
  std::string full(TCPSocket::BlockCapacity, 'x');
  struct {
    const char* name;
    FakeAnswer answer;
    bool result;
    int length;
    std::string bytes;
  } cases[] = {
      {"five bytes", FakeAnswer::Data("hello"), true, 5, "hello"},
      {"exactly 10000 bytes", FakeAnswer::Data(full), true, 10000, full},
      {"more than 10000 bytes", FakeAnswer::Data(full + "tail"), true, 10000, full},
      {"nothing pending", FakeAnswer::WouldBlock(), true, -1, ""},
      {"receive error", FakeAnswer::Error(), true, -1, ""},
      {"peer closed", FakeAnswer::Closed(), false, 0, ""},
  };
  ASSERT_TRUE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
  for (const auto& c : cases) {
    std::memset(sourceLink.buffer, 'g', sizeof sourceLink.buffer);
    ops.Peer(kSourcePort).receives = {c.answer};
    EXPECT_EQ(c.result, sourceLink.Receive()) << c.name;
    EXPECT_EQ(c.length, sourceLink.length) << c.name;
    EXPECT_EQ(c.bytes, std::string(sourceLink.buffer)) << c.name;
    if (c.length > 0) {
      EXPECT_EQ(0, sourceLink.buffer[c.length]) << c.name;
    }
  }
}

TEST_F(TCPSocketTest, ReceiveOfTheRestOfALargeBurstComesNext) {
  std::string full(TCPSocket::BlockCapacity, 'x');
  ASSERT_TRUE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
  ops.Peer(kSourcePort).receives = {FakeAnswer::Data(full + "tail")};
  ASSERT_TRUE(sourceLink.Receive());
  ASSERT_TRUE(sourceLink.Receive());
  EXPECT_EQ(4, sourceLink.length);
  EXPECT_STREQ("tail", sourceLink.buffer);
}

TEST_F(TCPSocketTest, ReceiveMoreAppendsAfterTheBytesAlreadyThereWithinItsBound) {
  ASSERT_TRUE(casterLink.Connect(kLoopbackAddress, kCasterPort));
  FakePeer& peer = ops.Peer(kCasterPort);
  peer.receives = {FakeAnswer::Data("ICY "), FakeAnswer::Data("200"), FakeAnswer::Closed()};
  casterLink.length = 0;
  ASSERT_TRUE(casterLink.ReceiveMore(20000));
  ASSERT_TRUE(casterLink.ReceiveMore(15000));
  EXPECT_EQ(7, casterLink.length);
  EXPECT_STREQ("ICY 200", casterLink.buffer);
  // The close keeps what came before it.
  EXPECT_FALSE(casterLink.ReceiveMore(1000));
  EXPECT_EQ(7, casterLink.length);
  EXPECT_STREQ("ICY 200", casterLink.buffer);
  EXPECT_EQ((std::vector<int>{20000, 15000, 1000}), peer.receiveTimeouts);

  // Only the rest of the data area is asked for; a full one asks nothing.
  std::memset(casterLink.buffer, 'x', TCPSocket::BlockCapacity - 2);
  casterLink.length = TCPSocket::BlockCapacity - 2;
  peer.receives = {FakeAnswer::Data("abcdef")};
  ASSERT_TRUE(casterLink.ReceiveMore(20000));
  EXPECT_EQ(TCPSocket::BlockCapacity, casterLink.length);
  EXPECT_EQ('b', casterLink.buffer[TCPSocket::BlockCapacity - 1]);
  EXPECT_EQ(0, casterLink.buffer[TCPSocket::BlockCapacity]);
  int calls = peer.receiveCalls;
  EXPECT_FALSE(casterLink.ReceiveMore(20000));
  EXPECT_EQ(calls, peer.receiveCalls);
}

TEST_F(TCPSocketTest, ShortSendsAreContinuedUntilTheBlockIsTakenWithinOneBound) {
  struct {
    const char* name;
    bool bounded;  // SetTimeouts(20000) after the connect
    std::deque<FakeSendResult> results;
    bool ok;
    std::vector<std::string> sends;  // what each send took
    std::vector<int> sendTimeouts;   // the bounds set while sending, in order
  } cases[] = {
      {"all taken at once", true, {}, true, {"abcdef"}, {}},
      {"short send continued", true, {{3, 5000}}, true, {"abc", "def"}, {15000, 20000}},
      {"three pieces",
       true,
       {{2, 4000}, {1, 6000}},
       true,
       {"ab", "c", "def"},
       {16000, 10000, 20000}},
      {"signal before any byte", true, {{0, 2000}}, true, {"abcdef"}, {18000, 20000}},
      {"short send, then an error", true, {{3}, {-1}}, false, {"abc"}, {20000, 20000}},
      {"send error", true, {{-1}}, false, {}, {}},
      {"the bound passes for the block",
       true,
       {{3, 12000}, {2, 8000}},
       false,
       {"abc", "de"},
       {8000, 20000}},
      {"no bound set", false, {{3, 30000}, {1, 30000}}, true, {"abc", "d", "ef"}, {}},
  };
  for (const auto& c : cases) {
    casterLink.Close();
    ASSERT_TRUE(casterLink.Connect(kLoopbackAddress, kCasterPort));
    if (c.bounded) {
      ASSERT_TRUE(casterLink.SetTimeouts(20000));
    }
    FakePeer& peer = ops.Peer(kCasterPort);
    peer.sendResults = c.results;
    peer.sends.clear();
    peer.sendTimeouts.clear();
    std::memcpy(casterLink.buffer, "abcdefgh", 8);
    casterLink.length = 6;
    EXPECT_EQ(c.ok, casterLink.Send()) << c.name;
    EXPECT_EQ(c.sends, peer.sends) << c.name;
    EXPECT_EQ(c.sendTimeouts, peer.sendTimeouts) << c.name;
  }
}

TEST_F(TCPSocketTest, CloseOfANeverConnectedLinkClosesNothing) {
  sourceLink.Close();
  EXPECT_FALSE(sourceLink.connected);
  EXPECT_TRUE(ops.log.empty());
}

TEST_F(TCPSocketTest, ReconnectAfterCloseMakesANewSocket) {
  ASSERT_TRUE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
  ASSERT_TRUE(sourceLink.SetNonBlocking());
  sourceLink.Close();
  EXPECT_FALSE(sourceLink.connected);
  sourceLink.Close();  // a second Close closes nothing more
  ASSERT_TRUE(sourceLink.Connect(kLoopbackAddress, kSourcePort));
  // The new socket is blocking again until switched.
  EXPECT_FALSE(ops.Peer(kSourcePort).nonBlocking);
  std::vector<std::string> expected = {"open 3", "connect 3 2101 ok", "close 3", "open 4",
                                       "connect 4 2101 ok"};
  EXPECT_EQ(expected, ops.log);
  EXPECT_EQ(std::set<int>{4}, ops.openFds);
}

TEST_F(TCPSocketTest, DestructionClosesWhateverSocketTheLinkHolds) {
  enum class Left { kConnected, kCreatedOnly, kShutDown };
  const struct {
    const char* name;
    Left left;
  } cases[] = {
      {"connected", Left::kConnected},
      {"made by CreateSocket alone", Left::kCreatedOnly},
      {"shut down by the interrupt", Left::kShutDown},
  };
  for (const auto& c : cases) {
    {
      TCPSocket link;
      if (c.left == Left::kCreatedOnly) {
        ASSERT_TRUE(link.CreateSocket(kLoopbackAddress, kSourcePort)) << c.name;
      } else {
        ASSERT_TRUE(link.Connect(kLoopbackAddress, kSourcePort)) << c.name;
      }
      if (c.left == Left::kShutDown) link.ShutDown();
      EXPECT_EQ(1u, ops.openFds.size()) << c.name;
    }
    EXPECT_TRUE(ops.openFds.empty()) << c.name;
  }
}

// Real sockets on 127.0.0.1.

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RealSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallSocketOps(ops_.get()); }
  void TearDown() override {
    link.Close();
    InstallSocketOps(nullptr);
  }

  std::unique_ptr<SocketOps> ops_ = MakePosixSocketOps(1.0);
  TCPSocket link;
};

TEST_F(RealSocketTest, RefusedConnectsLeaveNoDescriptorOpen) {
  Listener listener;
  int closedPort = listener.port();
  listener.Close();
  int before = OpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(link.Connect(kLoopbackAddress, closedPort)) << i;
    ASSERT_FALSE(link.connected);
  }
  EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(RealSocketTest, LeadingZerosConnectToTheLoopbackAndCarryBytesBothWays) {
  Listener listener;
  std::uint32_t loopback = 0;
  ASSERT_TRUE(IsDottedQuad("127.000.000.001", &loopback));
  ASSERT_TRUE(link.Connect(loopback, listener.port()));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // Every blocking call below is bounded.
  ASSERT_TRUE(link.SetTimeouts(5000));
  timeval bound = {5, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::memcpy(link.buffer, "\r\nB\r\n", 5);
  link.length = 5;
  EXPECT_TRUE(link.Send());
  char got[8] = {};
  ASSERT_EQ(5, ::recv(peer, got, 5, MSG_WAITALL));
  EXPECT_EQ(0, std::memcmp(got, "\r\nB\r\n", 5));
  ASSERT_EQ(3, ::send(peer, "abc", 3, 0));
  ASSERT_TRUE(link.Receive());
  EXPECT_EQ(3, link.length);
  EXPECT_STREQ("abc", link.buffer);
  ::close(peer);
  EXPECT_FALSE(link.Receive());
  EXPECT_EQ(0, link.length);
}

TEST_F(RealSocketTest, ConnectedLinkIsBlocking) {
  Listener listener;
  ASSERT_TRUE(link.Connect(kLoopbackAddress, listener.port()));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(link.SetTimeouts(5000));
  // Data that comes a little later is waited for, not missed.
  std::thread later([peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::send(peer, "abc", 3, MSG_NOSIGNAL);
  });
  bool open = link.Receive();
  later.join();
  EXPECT_TRUE(open);
  EXPECT_EQ(3, link.length);
  EXPECT_STREQ("abc", link.buffer);
  ::close(peer);
}

// Waits up to 5 s until `fd` shows one of `events`, an error or a hang-up.
bool PeerEventArrived(int fd, short events) {
  pollfd p = {fd, events, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// The outcome of a connect, read when what the peer did has surely arrived.
// A reset right after the connection was made counts as made, as a blocking
// connect returns once the connection is made: the reset is for the first
// receive to find.
TEST(ConnectOutcomeTest, ConnectionResetRightAfterItWasMadeCountsAsMade) {
  enum class Peer { kKeeps, kResets, kRefuses };
  const struct {
    const char* name;
    Peer peer;
    bool made;
  } cases[] = {
      {"accepted and kept", Peer::kKeeps, true},
      {"reset right after it was made", Peer::kResets, true},
      {"refused", Peer::kRefuses, false},
  };
  for (const auto& c : cases) {
    Listener listener;
    const int port = listener.port();
    if (c.peer == Peer::kRefuses) listener.Close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << c.name;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << c.name << ": " << std::strerror(errno);
    int peer = -1;
    if (c.peer != Peer::kRefuses) {
      ASSERT_TRUE(PeerEventArrived(fd, POLLOUT)) << c.name;
      peer = listener.Accept();
      ASSERT_GE(peer, 0) << c.name;
    }
    if (c.peer == Peer::kResets) {
      linger reset = {1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(peer);
      peer = -1;
    }
    // The connection, its reset or the refusal has come before the outcome is
    // read (an error or a hang-up ends a wait for no event).
    ASSERT_TRUE(PeerEventArrived(fd, c.peer == Peer::kKeeps ? POLLOUT : 0)) << c.name;
    EXPECT_EQ(c.made, WaitForConnect(fd, 1000)) << c.name;
    if (peer >= 0) ::close(peer);
    ::close(fd);
  }
}

TEST(RealSocketBoundsTest, ConnectToAHostThatDropsSynsGivesUpAfterTheScaledBound) {
  FullListener silent;
  ASSERT_TRUE(silent.ready()) << "the accept queue could not be filled";
  // 21 s at a hundred times the speed: 0.21 s.
  std::unique_ptr<SocketOps> ops = MakePosixSocketOps(100.0);
  InstallSocketOps(ops.get());
  int before = OpenDescriptors();
  TCPSocket link;
  auto start = std::chrono::steady_clock::now();
  bool connected = link.Connect(kLoopbackAddress, silent.port());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  InstallSocketOps(nullptr);
  EXPECT_FALSE(connected);
  EXPECT_FALSE(link.connected);
  EXPECT_GE(seconds, 0.2);
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(before, OpenDescriptors());
}

// The send or receive bound of `fd` in microseconds, -1 when unreadable. Read
// in the layout of a long's width, which every kernel answers: where time_t
// is wider than a long (32 bits with 64-bit time), the user-mode emulator
// that runs these tests does not answer the wide form.
long BoundMicros(int fd, bool send) {
  struct {
    long seconds;
    long micros;
  } bound = {-1, -1};
  socklen_t size = sizeof bound;
  const int option = send ? SO_SNDTIMEO_OLD : SO_RCVTIMEO_OLD;
  if (::getsockopt(fd, SOL_SOCKET, option, &bound, &size) != 0) return -1;
  return bound.seconds * 1000000 + bound.micros;
}

TEST(RealSocketBoundsTest, CasterBoundsAreScaled) {
  std::unique_ptr<SocketOps> ops = MakePosixSocketOps(100.0);
  int fd = ops->Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ops->SetTimeouts(fd, 20000));
  // The kernel keeps whole clock ticks.
  for (bool send : {true, false}) EXPECT_NEAR(200000, BoundMicros(fd, send), 10000) << send;
  // One direction alone.
  ASSERT_TRUE(ops->SetTimeout(fd, SocketOps::Direction::kSend, 5000));
  EXPECT_NEAR(50000, BoundMicros(fd, true), 10000);
  EXPECT_NEAR(200000, BoundMicros(fd, false), 10000);
  ops->Close(fd);
}

// An int option of `fd` as the kernel reads it back; -1 when unreadable.
int ReadOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

TEST(RealSocketBoundsTest, OptionsReachTheKernelAndTheUnacknowledgedBoundIsNotScaled) {
  std::unique_ptr<SocketOps> ops = MakePosixSocketOps(100.0);
  int fd = ops->Open();
  ASSERT_GE(fd, 0);
  const struct {
    SocketOps::Option option;
    int level, name, value;
  } cases[] = {
      {SocketOps::Option::kNoDelay, IPPROTO_TCP, TCP_NODELAY, 1},
      {SocketOps::Option::kUnacknowledgedMs, IPPROTO_TCP, TCP_USER_TIMEOUT, 45000},
      {SocketOps::Option::kSendBufferBytes, SOL_SOCKET, SO_SNDBUF, 65536},
  };
  for (const auto& c : cases) {
    // The emulator of the foreign-architecture runs may lack an option.
    if (!ops->SetOption(fd, c.option, c.value)) continue;
    int expected = c.name == SO_SNDBUF ? 2 * c.value : c.value;  // the kernel's books
    EXPECT_EQ(expected, ReadOption(fd, c.level, c.name)) << c.name;
  }
  ops->Close(fd);
}

TEST_F(TCPSocketTest, RelayOptionsAreNoDelayTheSendBufferAndTheUnacknowledgedBound) {
  ASSERT_TRUE(casterLink.Connect(kLoopbackAddress, kCasterPort));
  EXPECT_TRUE(casterLink.SetRelayOptions());
  const std::map<SocketOps::Option, int> expected = {
      {SocketOps::Option::kNoDelay, 1},
      {SocketOps::Option::kSendBufferBytes, 212992},
      {SocketOps::Option::kUnacknowledgedMs, 50000},
  };
  EXPECT_EQ(expected, ops.Peer(kCasterPort).options);
  // One that cannot be set: false, and the link is left to its caller.
  ASSERT_TRUE(casterLink.Connect(kLoopbackAddress, kCasterPort));
  ops.failOptions = true;
  EXPECT_FALSE(casterLink.SetRelayOptions());
  EXPECT_TRUE(casterLink.connected);
  ops.failOptions = false;
}

TEST_F(RealSocketTest, NonBlockingReceiveWithNothingPendingReturnsAtOnce) {
  Listener listener;
  ASSERT_TRUE(link.Connect(kLoopbackAddress, listener.port()));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(link.SetNonBlocking());
  link.buffer[0] = 'g';
  EXPECT_TRUE(link.Receive());
  EXPECT_EQ(-1, link.length);
  EXPECT_EQ(0, link.buffer[0]);
  ::close(peer);
}

// The relay's path on real sockets: a block from one link to another, kept
// out of the data area; what a lost caster left unsent never reaches the
// next; a caster that reads nothing fails a block within its bound, and one
// that has gone fails it at once.
class HeldBlockTest : public RealSocketTest {
 protected:
  void SetUp() override {
    RealSocketTest::SetUp();
    previousPipeAction_ = std::signal(SIGPIPE, SIG_IGN);  // as the program does
    ASSERT_TRUE(link.Connect(kLoopbackAddress, sourceListener_.port()));
    sourcePeer_ = sourceListener_.Accept();
    ASSERT_TRUE(caster.Connect(kLoopbackAddress, casterListener_.port()));
    casterPeer_ = casterListener_.Accept();
    ASSERT_TRUE(sourcePeer_ >= 0 && casterPeer_ >= 0);
    ASSERT_TRUE(link.SetNonBlocking() && caster.SetTimeouts(300) && caster.SetNonBlocking());
    timeval bound = {5, 0};
    ::setsockopt(casterPeer_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  void TearDown() override {
    caster.Close();
    CloseCasterPeer();
    if (sourcePeer_ >= 0) ::close(sourcePeer_);
    std::signal(SIGPIPE, previousPipeAction_);
    RealSocketTest::TearDown();
  }

  // `text` from the source's end, then the link's next held block (retried
  // while nothing is there yet, for at most 2 s).
  int SourceSendsAndLinkReceives(const std::string& text) {
    if (::send(sourcePeer_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return -2;
    }
    for (int i = 0; i < 200; ++i) {
      if (!link.ReceiveHeld()) return 0;
      if (link.length > 0) return link.length;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string CasterPeerReceives(std::size_t n) {
    std::string got(n, '\0');
    ssize_t r = ::recv(casterPeer_, &got[0], n, MSG_WAITALL);
    got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return got;
  }
  void CloseCasterPeer() {
    if (casterPeer_ >= 0) ::close(casterPeer_);
    casterPeer_ = -1;
  }

  TCPSocket caster;

 private:
  Listener sourceListener_;
  Listener casterListener_;
  int sourcePeer_ = -1;
  int casterPeer_ = -1;
  void (*previousPipeAction_)(int) = SIG_DFL;
};

TEST_F(HeldBlockTest, ABlockGoesThroughWholeAndWhatWasLeftUnsentNeverReachesTheNext) {
  std::string block(TCPSocket::BlockCapacity, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 256);
  link.buffer[0] = 'g';
  ASSERT_EQ(TCPSocket::BlockCapacity, SourceSendsAndLinkReceives(block));
  EXPECT_EQ('g', link.buffer[0]);  // the data area is not where it went
  ASSERT_TRUE(caster.SendHeld(link.length, false));
  EXPECT_EQ(block, CasterPeerReceives(block.size()));

  // Held and never sent (its caster was lost), then a new block.
  ASSERT_EQ(3, SourceSendsAndLinkReceives("old"));
  ASSERT_EQ(3, SourceSendsAndLinkReceives("new"));
  ASSERT_TRUE(caster.SendHeld(link.length, false));
  EXPECT_EQ("new", CasterPeerReceives(3));
  // Only what is held goes: a longer count is not made up.
  EXPECT_FALSE(caster.SendHeld(1, false));
}

TEST_F(HeldBlockTest, ACasterThatReadsNothingFailsABlockWithinItsBound) {
  const std::string block(TCPSocket::BlockCapacity, 'x');
  // The caster's buffers fill within a few megabytes; each block is bounded.
  double failedAfter = -1;
  for (int i = 0; i < 5000 && failedAfter < 0; ++i) {
    ASSERT_EQ(TCPSocket::BlockCapacity, SourceSendsAndLinkReceives(block)) << i;
    const auto start = std::chrono::steady_clock::now();
    if (!caster.SendHeld(link.length, false)) {
      failedAfter =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ASSERT_GE(failedAfter, 0) << "the caster's buffers never filled";
  EXPECT_GE(failedAfter, 0.25);
  EXPECT_LT(failedAfter, 1.0);
}

TEST_F(HeldBlockTest, ACasterThatHasGoneFailsTheBlock) {
  CloseCasterPeer();
  bool failed = false;
  // The first send may still be taken; the reset fails a later one.
  for (int i = 0; i < 20 && !failed; ++i) {
    ASSERT_EQ(5, SourceSendsAndLinkReceives("block"));
    failed = !caster.SendHeld(link.length, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(failed);
}

}  // namespace
