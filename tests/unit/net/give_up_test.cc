// Both connection procedures give up the same way when a limited number of
// attempts runs out: the lines with the configured numbers and "press enter",
// then they return to the program entry, which waits and ends; the record
// comes before the lines at the source and after them at the caster.
#include <functional>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "net/caster_connection.h"
#include "net/source_connection.h"

namespace {

struct GiveUpCase {
  const char* name;
  int port;  // of the peer that refuses
  int attempts;
  const char* record;
  const char* expected;  // the console's text, to its end, and the sleeps
};

const GiveUpCase kCases[] = {
    {"source, one attempt", kSourcePort, 1, "could not connect to source",
     "<record:yes>ERROR :\tconnection to source failed after 1 attempt\\(s\\) in 5 s "
     "intervals\n\npress enter\nsleeps: 5000\n$"},
    {"source, two attempts", kSourcePort, 2, "could not connect to source",
     "<record:yes>ERROR :\tconnection to source failed after 2 attempt\\(s\\) in 5 s "
     "intervals\n\npress enter\nsleeps: 5000 5150\n$"},
    {"caster, two attempts", kCasterPort, 2, "could not connect to caster",
     "connect to caster \\.\\.\\.\n" GLYPH_RE GLYPH_RE
     "<record:no>ERROR :\tconnection to caster failed after 2 attempt\\(s\\) in 5 s "
     "intervals\n\npress enter\nsleeps: 5000 5150\n$"},
};

class GiveUpTest : public LinkTest {
 protected:
  // Whether the procedure gave up.
  bool GaveUp(const GiveUpCase& c) {
    if (c.port == kSourcePort) {
      return !ConnectSource(console, source, c.attempts, 5);
    }
    // The source link is up, as the relay leaves it before the login.
    sourceLink.Connect(kLoopbackAddress, kSourcePort);
    sourceLink.SetNonBlocking();
    return ConnectCaster(console, casterLink, "127.0.0.1", kLoopbackAddress, kCasterPort, "MOUNT",
                         "secret", c.attempts, 5, source) == CasterLogin::kUnreachable;
  }
};

TEST_F(GiveUpTest, EndsWithTheConfiguredNumbersAndTheRecordInItsPlace) {
  for (const GiveUpCase& c : kCases) {
    ForgetRecords();
    ops.Peer(c.port).connectResults.assign(static_cast<std::size_t>(c.attempts), false);
    clock.sleeps.clear();
    UseProbeConsole();
    ProbeRecordAtError(c.record);
    EXPECT_TRUE(GaveUp(c)) << c.name;
    EXPECT_TRUE(MatchesPattern(ProbeTextAndSleeps(), c.expected)) << c.name << "\n"
                                                                  << ProbeTextAndSleeps();
    ops.Peer(c.port).connectResults.clear();
    EXPECT_TRUE(HasRecord(c.record)) << c.name;
  }
}

}  // namespace
