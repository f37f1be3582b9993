// A receiver on a serial device as the source, played by a pseudo-terminal:
// the test holds the master side, the relay opens the slave through a
// symbolic link, as it would a /dev/serial/by-id name. What reaches the fake
// caster, the device's settings while relaying and after the end, the
// hang-up, the reopen under the same link, and a device held by another.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_util.h"
#include "fake_caster.h"
#include "fake_source.h"
#include "pseudo_terminal.h"

namespace {

using Args = std::vector<std::string>;

constexpr double kDeadlineSeconds = 30.0;
const char kInitialString[] = "\r\nB\r\n";
const std::string kRelayPhaseBegun =
    std::string("caster connection successful after 1 attempt(s)\n\n") + kBlankedStatusArea;

// One pseudo-terminal pair; the slave is opened only by the relay.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = OpenPseudoTerminal(&slavePath_);
  }
  ~PseudoTerminal() { CloseMaster(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }
  // The slave's settings (a master's are its slave's).
  termios Settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  bool SetSettings(const termios& t) { return tcsetattr(master_, TCSANOW, &t) == 0; }
  // What the relay wrote to the device: up to `seconds` until `count` bytes
  // came, or all of `seconds` when `count` is 0.
  std::string ReadFromRelay(std::size_t count, double seconds) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while ((count == 0 || got.size() < count) && std::chrono::steady_clock::now() < end) {
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        // EIO while no slave is open.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool Write(const std::string& bytes) {
    std::size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 10000; ++tries) {
      ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return done == bytes.size();
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

// Points `link` at `target`, replacing what it pointed at in one step.
bool PointLink(const std::string& link, const std::string& target) {
  std::string fresh = link + ".new";
  unlink(fresh.c_str());
  return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

// Settings unlike the relay's: a line discipline that echoes and translates,
// at 9600 bit/s, with flow control.
termios CookedSettings(const PseudoTerminal& pty) {
  termios t = pty.Settings();
  t.c_iflag |= ICRNL | IXON | IXOFF;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ECHO | ICANON | ISIG;
  t.c_cflag |= CRTSCTS;
  t.c_cflag &= ~CLOCAL;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return t;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

Args RelayArgs(const std::string& device, int casterPort, const std::string& protocolPath) {
  return {"-q", device, "-c", "127.0.0.1:" + std::to_string(casterPort) + ":MOUNT:pw",
          "-r", "0:1",  "-p", protocolPath};
}

// Every byte value, then a stream of the fake source's kind.
std::string TestBytes(std::size_t count) {
  std::string bytes;
  for (int i = 0; i < 256 && bytes.size() < count; ++i) bytes += static_cast<char>(i);
  // CR, LF and the flow-control bytes in a row, as a line discipline would
  // take them.
  bytes += std::string("\r\n\n\r\x11\x13\x03\x04\x7f\x00", 10);
  bytes += StreamBytes(11, 0, count > bytes.size() ? count - bytes.size() : 0);
  return bytes.substr(0, count);
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SerialSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    device = dir.File("gnss");
    protocol = dir.File("protocol.txt");
    ASSERT_TRUE(PointLink(device, pty.slavePath()));
  }
  // Starts the relay on the link and waits for the initial string on the
  // device.
  void Start(const std::string& binary, const std::string& speed) {
    std::string value = speed.empty() ? device : device + ":" + speed;
    child.reset(new ChildProcess(binary, RelayArgs(value, caster.port(), protocol)));
    ASSERT_EQ(kInitialString, pty.ReadFromRelay(5, kDeadlineSeconds)) << child->Output();
  }
  // The first packet, then the relay phase.
  void BeginRelay() {
    ASSERT_TRUE(pty.Write("FIRST PACKET"));
    ASSERT_TRUE(child->WaitForOutput(kRelayPhaseBegun, kDeadlineSeconds)) << child->Output();
  }
  // The same on the fast clock, for the `phase`th relay phase: the 20 s of
  // silence pass in 0.2 s, so the packet is sent again until the phase has
  // begun, and some of it may reach the caster.
  void BeginFastRelay(PseudoTerminal& from, std::size_t phase) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          from.Write("FIRST PACKET");
          return Count(child->Output(), kRelayPhaseBegun) == phase;
        },
        kDeadlineSeconds))
        << child->Output();
  }
  void EndWithSigterm() {
    child->Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(child->WaitForExit(kDeadlineSeconds, &code));
    EXPECT_EQ(0, code);
  }

  TempDir dir;
  PseudoTerminal pty;
  FakeCaster caster;
  std::string device;
  std::string protocol;
  std::unique_ptr<ChildProcess> child;
};

TEST_F(SerialSourceTest, EveryByteReachesTheCasterUnchangedAtEachRate) {
  const termios before = CookedSettings(pty);
  ASSERT_TRUE(pty.SetSettings(before));
  Start(BinaryPath(), "460800");

  // Raw 8N1 at the speed, no flow control, reads that wait for a byte.
  termios t = pty.Settings();
  EXPECT_EQ(B460800, cfgetospeed(&t));
  EXPECT_EQ(B460800, cfgetispeed(&t));
  EXPECT_EQ(0u, t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
  EXPECT_EQ(0u, t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP));
  EXPECT_EQ(0u, t.c_oflag & OPOST);
  EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
  EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
  // The relay holds the device for itself: the lock that tools ask for.
  int other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other >= 0) {  // root passes the exclusive mode
    EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB));
    close(other);
  } else {
    EXPECT_EQ(EBUSY, errno);
  }

  BeginRelay();
  struct Rate {
    int bytesPerSecond;
    double seconds;
  };
  const Rate rates[] = {{1000, 3.0}, {10000, 2.0}, {100000, 2.0}};
  std::string sent;
  for (const Rate& rate : rates) {
    const std::size_t total = static_cast<std::size_t>(rate.bytesPerSecond * rate.seconds);
    const std::string bytes = TestBytes(total);
    // Pieces every 50 ms, as a receiver sends its epochs.
    const std::size_t piece = static_cast<std::size_t>(rate.bytesPerSecond / 20);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(pty.Write(bytes.substr(at, piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sent += bytes;
    ASSERT_TRUE(caster.WaitForReceived(0, sent.size(), kDeadlineSeconds))
        << rate.bytesPerSecond << " B/s: " << caster.Record(0).receivedCount;
    ASSERT_TRUE(sent == caster.Received(0)) << rate.bytesPerSecond << " B/s";
  }
  // Nothing went back to the receiver: no echo, no line ends added.
  EXPECT_EQ("", pty.ReadFromRelay(0, 0.3));

  EndWithSigterm();
  EXPECT_TRUE(SameSettings(before, pty.Settings()));
  // Open to others again.
  int again = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, again);
  int exclusive = 1;
  EXPECT_EQ(0, ioctl(again, TIOCGEXCL, &exclusive));
  EXPECT_EQ(0, exclusive);
  EXPECT_EQ(0, flock(again, LOCK_EX | LOCK_NB));
  close(again);

  std::string header = ReadWholeFile(protocol);
  EXPECT_NE(std::string::npos,
            header.find("source :\r\n\tdevice :\t" + device + "\r\n\tspeed :\t460800\r\n"))
      << header;
  EXPECT_NE(std::string::npos,
            child->Output().find("source :\n\tdevice :\t" + device + "\n\tspeed :\t460800\n"));
}

TEST_F(SerialSourceTest, AHangUpIsALostSourceAndANewDeviceBehindTheLinkIsOpened) {
  Start(FastClockBinaryPath(), "");
  const termios t = pty.Settings();
  EXPECT_EQ(B115200, cfgetospeed(&t));  // the default
  BeginFastRelay(pty, 1);
  ASSERT_TRUE(pty.Write("before the unplug"));
  ASSERT_TRUE(WaitUntil([&] { return EndsWith(caster.Received(0), "before the unplug"); },
                        kDeadlineSeconds));

  // Unplugged: noticed at the next poll (100 ms, 1 ms on the fast clock).
  const auto cut = std::chrono::steady_clock::now();
  pty.CloseMaster();
  ASSERT_TRUE(
      child->WaitForOutput("ERROR : source connection lost, try to reconnect\n", kDeadlineSeconds));
  EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::milliseconds(500));

  // Back under a new node behind the same name.
  PseudoTerminal replugged;
  ASSERT_TRUE(replugged.ok());
  ASSERT_NE(pty.slavePath(), replugged.slavePath());
  ASSERT_TRUE(PointLink(device, replugged.slavePath()));
  ASSERT_EQ(kInitialString, replugged.ReadFromRelay(5, kDeadlineSeconds)) << child->Output();
  BeginFastRelay(replugged, 2);
  ASSERT_TRUE(replugged.Write("after the unplug"));
  ASSERT_TRUE(
      WaitUntil([&] { return EndsWith(caster.Received(1), "after the unplug"); }, kDeadlineSeconds))
      << caster.Received(1);

  const std::string records = ReadWholeFile(protocol);
  const char* run[] = {"source connection lost", "source/caster connection terminated",
                       "source connection successful", "first packet recieved from source"};
  std::size_t at = 0;
  for (const char* event : run) {
    at = records.find(event, at);
    ASSERT_NE(std::string::npos, at) << event << "\n" << records;
  }
  EndWithSigterm();
}

TEST_F(SerialSourceTest, ADeviceHeldByAnotherProgramIsRefused) {
  struct Case {
    const char* name;
    bool lock;       // held with a lock
    bool exclusive;  // held in exclusive mode (which root passes)
  };
  for (const Case& c :
       {Case{"lock", true, false}, Case{"exclusive mode", false, true}, Case{"both", true, true}}) {
    int held = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, held);
    if (c.lock) {
      ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    }
    if (c.exclusive) {
      ASSERT_EQ(0, ioctl(held, TIOCEXCL));
    }
    const termios before = pty.Settings();
    ChildProcess::Options options;
    options.stdinFromNull = true;
    ChildProcess refused(BinaryPath(), RelayArgs(device, caster.port(), protocol), options);
    EXPECT_TRUE(refused.WaitForOutput(
        "\nERROR :\tinvalid source device - busy, held by another program\n", kDeadlineSeconds))
        << c.name << ": " << refused.Output();
    int code = 0;
    ASSERT_TRUE(refused.WaitForExit(kDeadlineSeconds, &code)) << c.name;
    EXPECT_TRUE(SameSettings(before, pty.Settings())) << c.name;
    ioctl(held, TIOCNXCL);
    close(held);
  }

  // A second relay on a device that a first one holds.
  Start(BinaryPath(), "");
  ChildProcess::Options options;
  options.stdinFromNull = true;
  ChildProcess second(BinaryPath(), RelayArgs(device, caster.port(), dir.File("second.txt")),
                      options);
  EXPECT_TRUE(second.WaitForOutput(
      "\nERROR :\tinvalid source device - busy, held by another program\n", kDeadlineSeconds))
      << second.Output();
  EndWithSigterm();
}

}  // namespace
