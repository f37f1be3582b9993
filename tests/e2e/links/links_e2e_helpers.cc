#include "links_e2e_helpers.h"

#include <gtest/gtest.h>

#include "e2e_util.h"

Args RelayArgs(int sourcePort, int casterPort, const std::string& retry) {
  return {"-q", LoopbackAddress(sourcePort), "-c", LoopbackAddress(casterPort) + ":MOUNT:pw", "-r",
          retry};
}

double Since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool IsGlyphs(const std::string& text, int count) {
  static const char* const kGlyphs[] = {
      "\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93", "\xE2\x86\x90", "^", ">", "v", "<"};
  std::size_t at = 0;
  int found = 0;
  while (at < text.size()) {
    bool matched = false;
    for (const char* glyph : kGlyphs) {
      std::string g = glyph;
      if (text.compare(at, g.size(), g) == 0) {
        at += g.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
    ++found;
  }
  return found == count;
}

std::string StoredRecord(const std::string& message) {
  std::string stored;
  for (char c : message) stored += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return "\r\n\t" + stored + "\r\n\r\n";
}

void ExpectWaitForReturnThenExit(ChildProcess& child) {
  int code = -1;
  EXPECT_FALSE(child.WaitForExit(kStillWaitingSeconds, &code)) << child.Output();
  child.SendInput("\n");
  ASSERT_TRUE(child.WaitForExit(kDeadlineSeconds, &code)) << child.Output();
  EXPECT_EQ(kStatusMayRecover, code);
}
