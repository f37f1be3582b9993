/*
 * Checks that a count of failed runs passes from one run to the next through a file. Naming the
 * directory again makes the next FailedRuns call read that file afresh, so one process can play
 * several runs in turn.
 */
#include "os/failed_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class FailedRunsTest : public ::testing::Test {
 protected:
  FailedRunsTest() {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = ::testing::TempDir() + "failed_runs_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
  }
  ~FailedRunsTest() override {
    // The file goes first, since rmdir takes only an empty directory.
    std::remove(File().c_str());
    ::rmdir(dir_.c_str());
    UseFailedRunsDirectory(nullptr);
  }
  // A new run of the station: it reads the count as the last one left it.
  int NextRun(const std::string& directories) {
    UseFailedRunsDirectory(directories.c_str());
    return FailedRuns();
  }
  std::string File() const { return dir_ + "/" + kFailedRunsFile; }
  bool FileExists() const { return ::access(File().c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(FailedRunsTest, CountsFailedRunsUntilARunRelaysOrAUserEndsIt) {
  EXPECT_EQ(0, NextRun(dir_));
  NoteFailedRun();
  EXPECT_EQ(1, NextRun(dir_));
  NoteFailedRun();
  // The first of several directories is the one.
  EXPECT_EQ(2, NextRun(dir_ + ":/nonexistent"));
  NoteFailedRun();
  EXPECT_EQ(3, NextRun(dir_));
  ForgetFailedRuns();
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(0, NextRun(dir_));
  NoteFailedRun();
  EXPECT_EQ(1, NextRun(dir_));
  // Forgotten before the count was read at all.
  UseFailedRunsDirectory(dir_.c_str());
  ForgetFailedRuns();
  EXPECT_EQ(0, NextRun(dir_));
}

TEST_F(FailedRunsTest, AnythingButACountIsNoneAndWithoutADirectoryNothingIsKept) {
  // Not a count in four ways: empty, no digits, negative, and too large for a 32-bit int.
  for (const char* text : {"", "x", "-3", "99999999999"}) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // NextRun reads it.
    std::ofstream(File()) << text;
    EXPECT_EQ(0, NextRun(dir_)) << text;
  }
  // Removed so that the last check can tell whether NoteFailedRun created it again.
  std::remove(File().c_str());
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    UseFailedRunsDirectory(none);
    EXPECT_EQ(0, FailedRuns());
    NoteFailedRun();
    EXPECT_EQ(0, FailedRuns());
  }
  EXPECT_FALSE(FileExists());
}

}  // namespace
