#include "relay_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "os/clock.h"
#include "os/console_sink.h"
#include "os/socket_ops.h"
#include "output/console.h"
#include "output/protocol_file.h"
#include "relay/process_state.h"
#include "relay/statistics.h"
#include "test_protocol_file.h"

void NotingClock::SleepMs(int ms) {
  noted.push_back({ms, now, sourceSocket.connected, casterSocket.connected});
  FakeClock::SleepMs(ms);
}

std::vector<std::string> ReadRecordMessages(const std::string& path) {
  // The writer thread's records: all in once the file system has taken them.
  WaitForProtocolFile(kProtocolEndSeconds);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  std::vector<std::string> messages;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // 24 characters of time, CR LF, a tab, the message, CR LF, CR LF.
    std::size_t end = text.find("\r\n\r\n", pos);
    if (end == std::string::npos || end < pos + 27 || text.compare(pos + 24, 3, "\r\n\t") != 0) {
      ADD_FAILURE() << "torn record at byte " << pos << " of " << path;
      break;
    }
    messages.push_back(text.substr(pos + 27, end - pos - 27));
    pos = end + 4;
  }
  return messages;
}

void RelayTest::SetUp() {
  InstallClock(&clock);
  InstallSocketOps(&sockets);
  sockets.clock = &clock;
  console.journal = false;
  screen.Use(console);
  ResetStatistics();

  config.sourceHost = "127.0.0.1";
  config.sourceAddress = kLoopbackAddress;
  config.sourcePort = kSourcePort;
  config.casterHost = "127.0.0.1";
  config.casterAddress = kLoopbackAddress;
  config.casterPort = kCasterPort;
  config.mountpoint = "MOUNT";
  config.password = "secret";
  config.attempts = 0;
  config.retryInterval = 1;
  config.disconnectMinutes = 0;
  Caster().whenEmpty = FakeAnswer::Data("ICY 200 OK\r\n");

  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  protocolPath = ::testing::TempDir() + "relay_test_" + name + ".txt";
  ASSERT_TRUE(OpenProtocolFile(protocolPath));
  protocolEnabled = true;
}

void RelayTest::TearDown() {
  CloseProtocolFile();
  std::remove(protocolPath.c_str());
  protocolEnabled = false;
  sourceSocket.Close();
  casterSocket.Close();
  screen.Remove();
  InstallSocketOps(nullptr);
  InstallClock(nullptr);
}

void RelayTest::SourceSends(const std::string& bytes) {
  Source().receives.push_back(FakeAnswer::Data(bytes));
}

void RelayTest::SourceQuiet(int reads) {
  for (int i = 0; i < reads; ++i) Source().receives.push_back(FakeAnswer::WouldBlock());
}

void RelayTest::SourceCloses() {
  Source().receives.push_back(FakeAnswer::Closed());
}

void RelayTest::SourceStartsCycle() {
  SourceSends("first block, not forwarded");
  SourceSends("waited during the login, not forwarded");
  SourceQuiet(1);
}

std::string RelayTest::Forwarded() {
  std::string bytes;
  for (const std::string& send : Caster().sends) {
    if (send.rfind("SOURCE ", 0) != 0) bytes += send;
  }
  return bytes;
}

std::vector<NotedSleep> RelayTest::SleepsOf(int ms) {
  std::vector<NotedSleep> found;
  for (const NotedSleep& sleep : clock.noted) {
    if (sleep.ms == ms) found.push_back(sleep);
  }
  return found;
}
