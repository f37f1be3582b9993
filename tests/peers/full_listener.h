// A host that drops connection requests without an answer, on 127.0.0.1: a
// listener whose accept queue is full (backlog 0, filled with connections that
// are never accepted), so the kernel drops every further SYN and a connect to
// the port waits until the connecting side gives up. The port is kept while
// the object lives.
#ifndef BRINDLEWAGONER_TESTS_PEERS_FULL_LISTENER_H_
#define BRINDLEWAGONER_TESTS_PEERS_FULL_LISTENER_H_

#include <vector>

class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Whether a probe connect was seen to hang: only then is the queue full.
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;  // connected, never accepted
};

#endif  // BRINDLEWAGONER_TESTS_PEERS_FULL_LISTENER_H_
