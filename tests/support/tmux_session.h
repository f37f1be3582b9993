// A detached tmux session for terminal tests: the program under test runs in
// a pane of a fixed size, and the test reads the screen and the cursor state.
// Every session runs on its own tmux server (its own socket, `-L`), so tests
// never touch the user's tmux server nor each other. The destructor kills
// that server, which hangs up on whatever still runs in the pane.
#ifndef BRINDLEWAGONER_TESTS_TMUX_SESSION_H_
#define BRINDLEWAGONER_TESTS_TMUX_SESSION_H_

#include <sys/types.h>

#include <string>
#include <vector>

class TmuxSession {
 public:
  // Starts `shellCommand` (run by /bin/sh -c) in a window of `width` x
  // `height` cells, status line off. The session ends with the command; to
  // read the screen after a program has ended, let the command go on, e.g.
  // "prog ...; sleep 30" (tmux's remain-on-exit writes its own line into the
  // pane and may drop the last output of a fast exit).
  TmuxSession(const std::string& shellCommand, int width = 100, int height = 40);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Whether the server and the session came up.
  bool started() const { return started_; }
  const std::string& socketName() const { return socket_; }

  // The visible screen, one text per row (trailing blanks cut by tmux); empty
  // when the capture failed.
  std::vector<std::string> Screen();
  // One row of the screen; empty when the row is blank or missing.
  std::string Row(int row);
  // Polls the screen until `needle` shows on some row (or, with `row` >= 0,
  // on that row); false at the deadline.
  bool WaitForText(const std::string& needle, double timeoutSeconds, int row = -1);

  // `tmux display -p FORMAT` for the pane, without its line end.
  std::string Display(const std::string& format);
  // #{cursor_flag}: 1 visible, 0 hidden, -1 when it could not be read.
  int CursorFlag();
  // #{pane_pid}: the shell that runs the command; -1 when unknown.
  pid_t PanePid();
  // The child of the pane's shell whose argument 0 is `binary`; -1 when there
  // is none (not yet started, or ended).
  pid_t PaneChild(const std::string& binary);

  // `tmux send-keys` with the given key names or texts (e.g. "C-c").
  void SendKeys(const std::vector<std::string>& keys);

  // Runs one tmux command on this session's server; false when tmux failed.
  bool Tmux(const std::vector<std::string>& args, std::string* output = nullptr);

 private:
  std::string socket_;
  std::string socketPath_;
  bool started_ = false;
};

#endif  // BRINDLEWAGONER_TESTS_TMUX_SESSION_H_
