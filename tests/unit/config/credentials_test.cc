#include "config/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/brindlewagoner-credentials.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    directory = pattern;
    path = directory + "/" + kPasswordCredential;
  }
  void TearDown() override {
    std::remove(path.c_str());  // a file, or the empty directory of a case
    ::rmdir(path.c_str());
    ::rmdir(directory.c_str());
  }
  void Holds(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  std::string directory;
  std::string path;
};

TEST_F(CredentialsTest, APasswordIsReadWithItsTrailingLineEndsAndBlanksDropped) {
  struct {
    std::string bytes;
    std::string password;
  } cases[] = {
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"pass of: station\n\n", "pass of: station"},
      {"pw \t\r\n \n\n", "pw"},
      {"  inner blanks kept", "  inner blanks kept"},
      {std::string(99, 'p') + std::string(500, ' ') + "\n", std::string(99, 'p')},
      {std::string(99, 'p') + "\r\n", std::string(99, 'p')},
      {"", ""},
  };
  for (const auto& c : cases) {
    Holds(c.bytes);
    SecretBytes password("before");
    std::string err;
    EXPECT_EQ(CredentialResult::kRead, ReadPasswordCredential(directory.c_str(), &password, &err))
        << c.bytes;
    EXPECT_EQ(c.password, password) << c.bytes;
  }
}

TEST_F(CredentialsTest, NoDirectoryOrNoCredentialLeavesThePasswordAlone) {
  SecretBytes password("kept");
  std::string err;
  EXPECT_EQ(CredentialResult::kAbsent, ReadPasswordCredential(nullptr, &password, &err));
  EXPECT_EQ(CredentialResult::kAbsent, ReadPasswordCredential("", &password, &err));
  EXPECT_EQ(CredentialResult::kAbsent, ReadPasswordCredential(directory.c_str(), &password, &err));
  EXPECT_EQ("kept", password);
  EXPECT_EQ("", err);
}

TEST_F(CredentialsTest, ATooLongOrUnreadableCredentialEndsWithItsMessage) {
  Holds(std::string(100, 'p'));
  SecretBytes password;
  std::string err;
  EXPECT_EQ(CredentialResult::kError, ReadPasswordCredential(directory.c_str(), &password, &err));
  EXPECT_EQ("invalid caster Password - at most 99 characters", err);
  EXPECT_EQ("", password);

  std::remove(path.c_str());
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));  // read() fails on a directory
  EXPECT_EQ(CredentialResult::kError, ReadPasswordCredential(directory.c_str(), &password, &err));
  EXPECT_EQ("invalid caster Password - cannot read credential brindlewagoner.caster-password", err);
}

// Bytes that would change the lines of the login request, after the trailing
// ones are dropped.
TEST_F(CredentialsTest, APasswordWithAControlCharacterEndsWithItsMessage) {
  for (const std::string& bytes :
       {std::string("pw1\nX-Injected: 1"), std::string("pw1\r\nX: 1\n"),
        std::string("pw1\0tail", 8), std::string("pw\x1b[2J"), std::string("p\tw"),
        std::string("pw\x7f"), std::string("pw\0\n", 4)}) {
    Holds(bytes);
    SecretBytes password("kept");
    std::string err;
    EXPECT_EQ(CredentialResult::kError, ReadPasswordCredential(directory.c_str(), &password, &err))
        << bytes;
    EXPECT_EQ("invalid caster Password - no control characters", err) << bytes;
    EXPECT_EQ("kept", password) << bytes;
  }
}

// A FIFO with no writer, a device: refused at once, never waited on.
TEST_F(CredentialsTest, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  SecretBytes password;
  std::string err;
  EXPECT_EQ(CredentialResult::kError, ReadPasswordCredential(directory.c_str(), &password, &err));
  EXPECT_EQ("invalid caster Password - cannot read credential brindlewagoner.caster-password", err);
  std::remove(path.c_str());
  ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str()));
  err.clear();
  EXPECT_EQ(CredentialResult::kError, ReadPasswordCredential(directory.c_str(), &password, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
