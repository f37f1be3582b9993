#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

long StatusField(pid_t pid, const char* name) {
  std::string text;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/status", text)) return -1;
  const std::string key = std::string(name) + ":";
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!ReadFile(base + "/stat", stat)) return s;
  // Fields after the command name in parentheses; utime and stime are the
  // 14th and 15th fields of the line.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> f); ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpuSeconds = static_cast<double>(utime + stime) / ticks;

  DIR* dir = opendir((base + "/task").c_str());
  if (dir == nullptr) return s;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/task/" + e->d_name;
    std::string status, sched;
    if (!ReadFile(task + "/status", status)) continue;
    ++s.threads;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) {
        s.switches += std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
      }
    }
    if (ReadFile(task + "/schedstat", sched)) {
      s.schedSeconds += static_cast<double>(std::strtoull(sched.c_str(), nullptr, 10)) * 1e-9;
    }
  }
  closedir(dir);
  s.ok = true;
  return s;
}

long PeakResidentKb(pid_t pid) {
  return StatusField(pid, "VmHWM");
}
long ResidentKb(pid_t pid) {
  return StatusField(pid, "VmRSS");
}
