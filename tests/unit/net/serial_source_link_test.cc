#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "net/source_link.h"
#include "pseudo_terminal.h"

namespace {

// The link on the slave of a pseudo-terminal whose master the test holds.
class SerialSourceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name;
    master = OpenPseudoTerminal(&name);
    ASSERT_LE(0, master);
    link.SetDevice(name, 115200);
  }
  void TearDown() override {
    link.Close();
    if (master >= 0) close(master);
  }
  // Writes `bytes` to the device, and gives the terminal's worker the time
  // to hand them over.
  void Send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(master, bytes.data(), bytes.size()));
    usleep(20000);
  }
  std::string Received() const { return std::string(link.Data(), link.Length()); }

  int master = -1;
  SerialSourceLink link;
};

TEST_F(SerialSourceLinkTest, ABlockHoldsWhatWaitsUpToTheDataAreaAndAHangUpIsTheEnd) {
  ASSERT_TRUE(link.Open());
  char initial[16] = {};
  ASSERT_EQ(5, read(master, initial, sizeof initial));
  EXPECT_EQ("\r\nB\r\n", std::string(initial, 5));

  EXPECT_TRUE(link.Receive());
  EXPECT_EQ(-1, link.Length());  // nothing pending

  // More than one read of the terminal's 4 KiB, less than the data area.
  std::string bytes;
  for (int i = 0; i < 9000; ++i) bytes += static_cast<char>(i * 7);
  for (int i = 0; i < 3; ++i) Send(bytes.substr(i * 3000, 3000));
  std::string got;
  int largest = 0;
  for (int i = 0; i < 100 && got.size() < bytes.size(); ++i) {
    ASSERT_TRUE(link.Receive());
    if (link.Length() > 0) {
      got += Received();
      largest = std::max(largest, link.Length());
      EXPECT_EQ(0, link.Data()[link.Length()]);
    }
    usleep(1000);
  }
  EXPECT_EQ(bytes.size(), got.size());
  EXPECT_TRUE(got == bytes);
  EXPECT_GT(largest, 4096);  // not one block per read of at most 4 KiB

  // Unplugged: the source is gone, also after nothing was pending.
  close(master);
  master = -1;
  EXPECT_FALSE(link.Receive());
  EXPECT_EQ(0, link.Length());
  EXPECT_FALSE(link.Receive());
}

// The relay asks the link whether it is up. After ShutDown the device stays
// held (its descriptor kept for a call under way), yet the link is down.
TEST_F(SerialSourceLinkTest, TheLinkIsUpFromAnOpenUntilCloseOrShutDown) {
  EXPECT_FALSE(link.IsOpen());
  ASSERT_TRUE(link.Open());
  EXPECT_TRUE(link.IsOpen());
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  ASSERT_TRUE(link.Open());
  EXPECT_TRUE(link.IsOpen());
  link.ShutDown();
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.Open());
  EXPECT_FALSE(link.IsOpen());

  // A device that is not there leaves the link down.
  SerialSourceLink missing;
  missing.SetDevice("/nonexistent/tty", 115200);
  EXPECT_FALSE(missing.Open());
  EXPECT_FALSE(missing.IsOpen());
}

}  // namespace
