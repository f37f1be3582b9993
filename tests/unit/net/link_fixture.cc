#include "link_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "os/clock.h"
#include "os/console_sink.h"
#include "os/process.h"
#include "os/socket_ops.h"
#include "output/protocol_file.h"
#include "string_sink.h"
#include "test_protocol_file.h"

const char kClearedArea[] =
    "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n";

namespace {}  // namespace

std::string MarkGlyphs(const std::string& text) {
  static const char* const kGlyphs[] = {
      "\xE2\x86\x91", "\xE2\x86\x92", "\xE2\x86\x93", "\xE2\x86\x90", "^", ">", "v", "<"};
  std::string marked = text;
  for (const char* glyph : kGlyphs) {
    std::string g = glyph;
    for (std::size_t at = marked.find(g); at != std::string::npos; at = marked.find(g, at + 1)) {
      marked.replace(at, g.size(), "*");
    }
  }
  return marked;
}

void ProbeSink::Write(const char* data, std::size_t n) {
  std::string written(data, n);
  if (!probePath.empty() && !probed_ && written.find("ERROR :") != std::string::npos) {
    probed_ = true;
    bool present = ReadProtocolFile(probePath).find(probeRecord, probeFrom) != std::string::npos;
    text += present ? "<record:yes>" : "<record:no>";
  }
  text += written;
}

void ProbeSink::Reset() {
  journal = false;
  errorErrno = 0;
  text.clear();
  probePath.clear();
  probed_ = false;
}

bool MatchesPattern(const std::string& text, const std::string& pattern) {
  return ::testing::internal::RE::PartialMatch(text, ::testing::internal::RE(pattern));
}

const std::string& LinkTest::ProtocolPath() {
  // Never destroyed, so the exit handler still finds it.
  static const std::string* path = [] {
    auto* p =
        new std::string(::testing::TempDir() + "net_test_protocol_" + std::to_string(::getpid()));
    EXPECT_TRUE(OpenProtocolFile(*p)) << *p;
    std::atexit([] { std::remove(ProtocolPath().c_str()); });
    return p;
  }();
  return *path;
}

void LinkTest::SetUp() {
  InstallSocketOps(&ops);
  ops.clock = &clock;
  InstallClock(&clock);
  console.Use(sink);
  source.SetPeer("127.0.0.1", kLoopbackAddress, kSourcePort);
  ForgetRecords();
}

void LinkTest::ForgetRecords() {
  protocolStart_ = static_cast<long>(ReadProtocolFile(ProtocolPath()).size());
}

void LinkTest::TearDown() {
  sourceLink.Close();
  casterLink.Close();
  InstallSocketOps(nullptr);
  InstallClock(nullptr);
  console.Remove();
}

std::string LinkTest::NewRecords() const {
  return ReadProtocolFile(ProtocolPath()).substr(protocolStart_);
}

bool LinkTest::HasRecord(const std::string& message) const {
  std::string stored;
  for (char c : message) stored += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return NewRecords().find("\r\n\t" + stored + "\r\n\r\n") != std::string::npos;
}

void LinkTest::UseProbeConsole() {
  probeSink.Reset();
  console.Use(probeSink);
}

std::string LinkTest::ProbeTextAndSleeps() const {
  std::string text = probeSink.text + "sleeps:";
  for (int ms : clock.sleeps) text += " " + std::to_string(ms);
  return text + "\n";
}

void LinkTest::ProbeRecordAtError(const std::string& message) {
  probeSink.probePath = ProtocolPath();
  probeSink.probeRecord = "\r\n\t" + message + "\r\n\r\n";
  probeSink.probeFrom = ReadProtocolFile(ProtocolPath()).size();
}
