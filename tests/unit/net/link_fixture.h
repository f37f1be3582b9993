// The fixture of the link tests: fake sockets, a fake clock and a string
// console, one protocol file for the whole test program, and helpers for the
// paths that end the process.
#ifndef BRINDLEWAGONER_TESTS_UNIT_NET_LINK_FIXTURE_H_
#define BRINDLEWAGONER_TESTS_UNIT_NET_LINK_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "fake_clock.h"
#include "fake_socket_ops.h"
#include "net/source_link.h"
#include "net/tcp_socket.h"
#include "string_sink.h"
#include "test_console.h"

constexpr int kSourcePort = 2101;
constexpr int kCasterPort = 2102;

// What ClearStatusArea writes on a pipe: the blanking text and a line end.
extern const char kClearedArea[];

// A pattern (as a death test's) for one indicator glyph, in either character set; the
// indicator's position is shared by the whole process.
#define GLYPH_RE "(\\^|>|v|<|\xE2\x86\x90|\xE2\x86\x91|\xE2\x86\x92|\xE2\x86\x93)"

// `text` with every indicator glyph replaced by '*'.
std::string MarkGlyphs(const std::string& text);

// A console that keeps its text in `text`, and standard error's as
// "<stderr:...>" in its place among it. When `probePath` is set, the first
// text holding "ERROR :" is preceded by "<record:yes>" or "<record:no>":
// whether the protocol file then held `probeRecord` after its first
// `probeFrom` bytes.
class ProbeSink : public ConsoleSink {
 public:
  void Write(const char* data, std::size_t n) override;
  void WriteError(const char* data, std::size_t n) override {
    text += "<stderr:" + std::string(data, n) + ">";
    if (errorErrno != 0) errno = errorErrno;  // as a full or closed stderr leaves it
  }
  OutputKind Kind() override { return journal ? OutputKind::kJournal : OutputKind::kStream; }
  bool IsUtf8() override { return false; }
  // Back to no text, no probe, no journal, no errno from WriteError.
  void Reset();

  bool journal = false;
  int errorErrno = 0;  // set by every WriteError when not 0
  std::string text;
  std::string probePath;
  std::string probeRecord;
  std::size_t probeFrom = 0;

 private:
  bool probed_ = false;
};

// Whether `text` holds a match of the regular expression `pattern` (as a
// death test matches what a child wrote).
bool MatchesPattern(const std::string& text, const std::string& pattern);

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The protocol file of the test program, and what was written to it since
  // this test began.
  static const std::string& ProtocolPath();
  std::string NewRecords() const;
  // Whether a record with `message` was written since this test began.
  bool HasRecord(const std::string& message) const;
  // Starts NewRecords afresh, for the next case of a table.
  void ForgetRecords();

  // The probing console instead of the string console; its text followed by
  // "sleeps:" and every recorded sleep.
  void UseProbeConsole();
  std::string ProbeTextAndSleeps() const;
  // Makes the probing console tell whether a record with `message` was
  // written, from now on, before the first "ERROR :" text.
  void ProbeRecordAtError(const std::string& message);

  FakeSocketOps ops;
  FakeClock clock;
  StringSink sink;
  ProbeSink probeSink;
  TestConsole console;
  TCPSocket sourceLink;
  TCPSocket casterLink;
  // The source link as the connections take it: sourceLink, to the fake
  // source.
  TCPSourceLink source{sourceLink};

 private:
  long protocolStart_ = 0;
};

#endif  // BRINDLEWAGONER_TESTS_UNIT_NET_LINK_FIXTURE_H_
