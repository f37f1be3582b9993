// Command-line options and signal handling shared by the two demo peers.
#ifndef BRINDLEWAGONER_TESTS_PEERS_DEMO_OPTIONS_H_
#define BRINDLEWAGONER_TESTS_PEERS_DEMO_OPTIONS_H_

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "peer_server.h"

// What a demo peer was told: the value of each option (its own and
// "--port"), "--quiet", and the file of "--record".
struct DemoCommandLine {
  std::map<std::string, std::string> options;
  bool quiet = false;
  // Every byte the peer records; null without "--record". Closed last.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> record{nullptr, &std::fclose};

  int port() const;
};

// Reads "--name value" pairs into `line`: "--port" (default `defaultPort`),
// "--record FILE" (created or emptied), the flag "--quiet", and the peer's
// own options with their defaults in `own`. Then blocks the stop signals, so
// that every thread started later leaves them to WaitForStopSignal. 0 on
// success; otherwise the exit status, after a message on stderr: 2 for an
// unknown option or one without its value, 1 for a record that cannot be
// written.
int ReadDemoCommandLine(int argc, char** argv, int defaultPort,
                        const std::map<std::string, std::string>& own, DemoCommandLine* line);

// "NAME: listening on 127.0.0.1:PORT" and `suffix` on stdout; when `server`
// could not bind its port, a message on stderr and false.
bool AnnounceListening(const char* name, PeerServer& server, const DemoCommandLine& line,
                       const std::string& suffix = "");

// Waits up to `ms` for SIGINT, SIGTERM or SIGHUP; true when one came.
bool WaitForStopSignal(int ms);

#endif  // BRINDLEWAGONER_TESTS_PEERS_DEMO_OPTIONS_H_
