#include "tmux_session.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "child_process.h"
#include "e2e_util.h"

namespace {

constexpr double kTmuxCommandTimeoutSeconds = 10.0;
constexpr const char* kTarget = "e2e";

std::string UniqueSocketName() {
  static std::atomic<int> counter{0};
  return "bw-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

TmuxSession::TmuxSession(const std::string& shellCommand, int width, int height)
    : socket_(UniqueSocketName()) {
  // One invocation, so the options hold before the command can end. More than
  // one word after new-session makes tmux run them directly, without a shell.
  const std::vector<std::string> args = {
      "start-server", ";",  "set-option",          "-g", "status",
      "off",          ";",  "new-session",         "-d", "-s",
      kTarget,        "-x", std::to_string(width), "-y", std::to_string(height),
      "/bin/sh",      "-c", shellCommand};
  started_ = Tmux(args);
  if (started_) socketPath_ = Display("#{socket_path}");
}

TmuxSession::~TmuxSession() {
  Tmux({"kill-server"});
  // The server leaves its socket file behind.
  if (!socketPath_.empty()) unlink(socketPath_.c_str());
}

bool TmuxSession::Tmux(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> full = {"-L", socket_, "-f", "/dev/null"};
  full.insert(full.end(), args.begin(), args.end());
  ChildProcess tmux("tmux", full);
  int code = -1;
  if (!tmux.WaitForExit(kTmuxCommandTimeoutSeconds, &code)) return false;
  if (output) *output = tmux.Output();
  return code == 0;
}

std::vector<std::string> TmuxSession::Screen() {
  std::string text;
  std::vector<std::string> rows;
  if (!Tmux({"capture-pane", "-p", "-t", kTarget}, &text)) return rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) rows.push_back(line);
  return rows;
}

std::string TmuxSession::Row(int row) {
  std::vector<std::string> rows = Screen();
  return row >= 0 && row < static_cast<int>(rows.size()) ? rows[row] : std::string();
}

bool TmuxSession::WaitForText(const std::string& needle, double timeoutSeconds, int row) {
  return WaitUntil(
      [&] {
        std::vector<std::string> rows = Screen();
        for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
          if ((row < 0 || row == i) && rows[i].find(needle) != std::string::npos) return true;
        }
        return false;
      },
      timeoutSeconds);
}

std::string TmuxSession::Display(const std::string& format) {
  std::string text;
  if (!Tmux({"display-message", "-p", "-t", kTarget, format}, &text)) return std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int TmuxSession::CursorFlag() {
  const std::string flag = Display("#{cursor_flag}");
  return flag == "1" ? 1 : flag == "0" ? 0 : -1;
}

pid_t TmuxSession::PanePid() {
  const std::string pid = Display("#{pane_pid}");
  return pid.empty() ? -1 : static_cast<pid_t>(std::atol(pid.c_str()));
}

pid_t TmuxSession::PaneChild(const std::string& binary) {
  const pid_t shell = PanePid();
  if (shell <= 0) return -1;
  for (pid_t child : ChildPids(shell)) {
    std::vector<std::string> args = ReadCmdlineArgs(child);
    if (!args.empty() && args[0] == binary) return child;
  }
  return -1;
}

void TmuxSession::SendKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", kTarget};
  args.insert(args.end(), keys.begin(), keys.end());
  Tmux(args);
}
