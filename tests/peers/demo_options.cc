#include "demo_options.h"

#include <signal.h>
#include <time.h>

#include <cstdlib>

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int DemoCommandLine::port() const {
  return std::atoi(options.at("--port").c_str());
}

int ReadDemoCommandLine(int argc, char** argv, int defaultPort,
                        const std::map<std::string, std::string>& own, DemoCommandLine* line) {
  line->options = own;
  line->options["--port"] = std::to_string(defaultPort);
  const char* recordPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--quiet") {
      line->quiet = true;
      continue;
    }
    const bool known = name == "--record" || line->options.count(name) > 0;
    if (!known) {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", name.c_str());
      return 2;
    }
    if (name == "--record") {
      recordPath = argv[++i];
    } else {
      line->options[name] = argv[++i];
    }
  }
  if (recordPath != nullptr) {
    line->record.reset(std::fopen(recordPath, "wb"));
    if (line->record == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", recordPath);
      return 1;
    }
  }
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return 0;
}

bool AnnounceListening(const char* name, PeerServer& server, const DemoCommandLine& line,
                       const std::string& suffix) {
  if (!server.bound()) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%s\n", name,
                 line.options.at("--port").c_str());
    return false;
  }
  std::printf("%s: listening on 127.0.0.1:%d%s\n", name, server.port(), suffix.c_str());
  std::fflush(stdout);
  return true;
}

bool WaitForStopSignal(int ms) {
  sigset_t set = StopSignals();
  timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &timeout) > 0;
}
