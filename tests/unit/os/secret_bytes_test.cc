#include "os/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The VmFlags of the mapping of this process that holds `address`.
std::string FlagsAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    const std::size_t dash = first.find('-');
    if (first != "VmFlags:" && dash != std::string::npos && first.back() != ':') {
      inside = std::stoull(first.substr(0, dash), nullptr, 16) <= at &&
               at < std::stoull(first.substr(dash + 1), nullptr, 16);
    } else if (inside && first == "VmFlags:") {
      return line;
    }
  }
  return "";
}

bool LeftOutOfDumps(const void* address) {
  return FlagsAt(address).find(" dd") != std::string::npos;
}

// Under qemu-user the process is the emulator: its memory map is not the
// program's, and it takes madvise advice without passing it on.
bool UnderEmulation() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name.rfind("qemu-", 0) == 0;
}

TEST(SecretBytesTest, HoldsItsBytesInPagesThatCoreDumpsLeaveOut) {
  if (UnderEmulation()) GTEST_SKIP() << "under an emulator's memory map";
  std::string ordinary = "on the heap, like every other text of the program";
  EXPECT_FALSE(LeftOutOfDumps(ordinary.data()));
  SecretBytes secret("pw");
  EXPECT_TRUE(LeftOutOfDumps(secret.data())) << FlagsAt(secret.data());
  // Grown, copied and assigned: every copy lies in such pages too.
  secret.append(std::string(5000, 'x'));
  EXPECT_TRUE(LeftOutOfDumps(secret.data() + secret.size() - 1)) << FlagsAt(secret.data());
  SecretBytes copy(secret);
  SecretBytes assigned;
  assigned = secret;
  for (const SecretBytes* s : {&copy, &assigned}) {
    EXPECT_TRUE(*s == secret.view());
    EXPECT_NE(secret.data(), s->data());
    EXPECT_TRUE(LeftOutOfDumps(s->data()));
  }
}

TEST(SecretBytesTest, ReadsAsTheTextItHoldsAndWipesItWhenCleared) {
  SecretBytes empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ("", empty.data());
  SecretBytes secret;
  secret = std::string_view("a:b");
  EXPECT_TRUE(secret == "a:b");
  EXPECT_TRUE("a:b" == secret);
  EXPECT_TRUE(secret != "a:c");
  const char* bytes = secret.data();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(3, '\0'), std::string(bytes, 3));
  // Assigned from its own bytes.
  secret = std::string_view("abcdef");
  secret = secret.view().substr(2);
  EXPECT_EQ("cdef", secret.view());
  // Room reserved: appending up to it keeps the bytes where they are.
  SecretBytes reserved;
  reserved.reserve(10000);
  const char* start = reserved.data();
  for (int i = 0; i < 100; ++i) reserved.append(std::string(100, 'r'));
  EXPECT_EQ(start, reserved.data());
  EXPECT_EQ(10000u, reserved.size());
  EXPECT_EQ('\0', reserved.data()[10000]);
}

}  // namespace
