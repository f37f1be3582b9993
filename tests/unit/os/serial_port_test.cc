#include "os/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "pseudo_terminal.h"

namespace {

speed_t SpeedOf(const termios& t) {
  return cfgetospeed(&t);
}

// A pseudo-terminal pair standing in for a device: the test holds the master.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = OpenPseudoTerminal(&slave);
    ASSERT_LE(0, master);
  }
  void TearDown() override {
    if (master >= 0) close(master);
  }
  termios Settings() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }

  int master = -1;
  std::string slave;
};

TEST_F(SerialPortTest, TheProbeTellsWhyAPathCannotBeUsed) {
  char dir[] = "/tmp/serial_port_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/file";
  close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  struct {
    std::string path;
    SerialOpen expected;
  } cases[] = {
      {slave, SerialOpen::kOpened},
      {std::string(dir) + "/missing", SerialOpen::kNotFound},
      {file + "/below", SerialOpen::kNotFound},
      {file, SerialOpen::kNotCharacterDevice},
      {dir, SerialOpen::kNotCharacterDevice},
      {"/dev/null", SerialOpen::kNotTerminal},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, ProbeSerialDevice(c.path)) << c.path;
  unlink(file.c_str());
  rmdir(dir);

  // Another's lock, root or not.
  int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
  EXPECT_EQ(SerialOpen::kBusy, ProbeSerialDevice(slave));
  SerialPort port;
  EXPECT_EQ(SerialOpen::kBusy, port.Open(slave, 9600));
  EXPECT_FALSE(port.IsOpen());
  close(held);

  // Another's exclusive mode alone, which root would pass: refused all the
  // same where the system tells it (qemu-user does not).
  held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, ioctl(held, TIOCEXCL));
  int exclusive = 0;
  if (ioctl(held, TIOCGEXCL, &exclusive) == 0) {
    EXPECT_EQ(SerialOpen::kBusy, ProbeSerialDevice(slave));
    EXPECT_EQ(SerialOpen::kBusy, port.Open(slave, 9600));
  }
  ioctl(held, TIOCNXCL);
  close(held);
}

TEST_F(SerialPortTest, ReadsTellDataFromNothingFromAHangUp) {
  SerialPort port;
  EXPECT_EQ(SerialOpen::kBadSpeed, port.Open(slave, 9601));
  ASSERT_EQ(SerialOpen::kOpened, port.Open(slave, 57600));
  EXPECT_EQ(B57600, SpeedOf(Settings()));
  char buffer[64];
  EXPECT_EQ(SerialPort::kNothingPending, port.Read(buffer, sizeof buffer));
  ASSERT_EQ(3, write(master, "a\r\n", 3));
  long n = -1;
  for (int i = 0; i < 100 && (n = port.Read(buffer, sizeof buffer)) == SerialPort::kNothingPending;
       ++i) {
    usleep(1000);
  }
  ASSERT_EQ(3, n);
  EXPECT_EQ("a\r\n", std::string(buffer, 3));
  EXPECT_TRUE(port.Write("\r\nB\r\n", 5, 100));
  close(master);
  master = -1;
  EXPECT_EQ(0, port.Read(buffer, sizeof buffer));
}

TEST_F(SerialPortTest, CloseAndTheEndPutTheSettingsBack) {
  const termios before = Settings();
  {
    SerialPort port;
    ASSERT_EQ(SerialOpen::kOpened, port.Open(slave, 115200));
    EXPECT_EQ(B115200, SpeedOf(Settings()));
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(before.c_lflag, Settings().c_lflag);
    EXPECT_EQ(SpeedOf(before), SpeedOf(Settings()));

    // The end of the process: settings back, the descriptor kept, no reopen.
    ASSERT_EQ(SerialOpen::kOpened, port.Open(slave, 4800));
    port.RestoreSettings();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(SpeedOf(before), SpeedOf(Settings()));
    EXPECT_NE(SerialOpen::kOpened, port.Open(slave, 4800));
  }
  // No exclusive mode left behind for the next one to open the device.
  int again = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_LE(0, again);
  int exclusive = 1;
  // qemu-user does not pass TIOCGEXCL on; the native runs check.
  if (ioctl(again, TIOCGEXCL, &exclusive) == 0) {
    EXPECT_EQ(0, exclusive);
  }
  close(again);
}

}  // namespace
