#include "e2e_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void RemoveTree(const std::string& path) {
  for (const std::string& name : DirectoryEntries(path)) {
    const std::string child = path + "/" + name;
    if (unlink(child.c_str()) != 0) RemoveTree(child);
  }
  rmdir(path.c_str());
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  ReadWholeFile(path, &content);
  return content;
}

int CountOpenFds(pid_t pid) {
  DIR* dir = opendir(ProcPath(pid, "fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::string ReadCmdline(pid_t pid) {
  return ReadWholeFile(ProcPath(pid, "cmdline"));
}

std::vector<std::string> ReadCmdlineArgs(pid_t pid) {
  std::vector<std::string> args;
  const std::string raw = ReadCmdline(pid);
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<pid_t> ChildPids(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = ProcPath(pid, "task");
  for (const std::string& task : DirectoryEntries(tasks)) {
    std::istringstream in(ReadWholeFile(tasks + "/" + task + "/children"));
    pid_t child;
    while (in >> child) children.push_back(child);
  }
  return children;
}

long long EnvNumber(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

int HoldAsAnotherRun(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Kept bound, never listening, until the process ends: connections to the
  // port are refused, and no other test can take it.
  if (port < 0) close(fd);
  return port;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/brindlewagoner-e2e-XXXXXX";
  if (mkdtemp(&pattern[0])) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

pid_t SpawnWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> strings = args;
  strings.insert(strings.begin(), binary);
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

const char kBlankedStatusArea[] =
    "\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n\t\t\t\t\t\t\t\t\t  \n";

std::string LoopbackAddress(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool InSystemCall(pid_t pid, long number, const char* firstArgument) {
  std::istringstream syscall(ReadWholeFile("/proc/" + std::to_string(pid) + "/syscall"));
  long shown = -1;
  std::string argument;
  if (!(syscall >> shown >> argument) || shown != number) return false;
  return firstArgument == nullptr || argument == firstArgument;
}

bool WaitsToSend(pid_t pid) {
  for (long call : {static_cast<long>(SYS_sendto), static_cast<long>(SYS_splice),
                    static_cast<long>(SYS_ppoll)}) {
    if (InSystemCall(pid, call)) return true;
  }
#ifdef SYS_poll
  if (InSystemCall(pid, SYS_poll)) return true;
#endif
  return false;
}

char ProcessState(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');  // the name may hold blanks
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}
