#include "demo_options.h"

#include <signal.h>
#include <time.h>

#include <cstdio>

bool ParseDemoOptions(int argc, char** argv, const std::map<std::string, bool>& knownTakesValue,
                      std::map<std::string, std::string>* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto it = knownTakesValue.find(name);
    if (it == knownTakesValue.end()) {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return false;
    }
    if (!it->second) {
      (*options)[name] = "1";
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", name.c_str());
      return false;
    }
    (*options)[name] = argv[++i];
  }
  return true;
}

std::FILE* OpenDemoRecord(const std::map<std::string, std::string>& options) {
  auto it = options.find("--record");
  if (it == options.end()) return nullptr;
  std::FILE* file = std::fopen(it->second.c_str(), "wb");
  if (file == nullptr) std::fprintf(stderr, "cannot write %s\n", it->second.c_str());
  return file;
}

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

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopSignal(int ms) {
  sigset_t set = StopSignals();
  timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &timeout) > 0;
}
