/*
 * Runs command steps as child processes, stopping at the first failure, and runs work in another
 * namespace on a thread made for that one call.
 */
#include "net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"

bool RunIpSteps(const std::vector<std::vector<std::string>>& steps, double timeoutSeconds,
                std::string* error) {
  for (const std::vector<std::string>& step : steps) {
    std::string output;
    const int code = RunToEnd("ip", step, timeoutSeconds, &output);
    if (code != 0) {
      *error = "ip";
      for (const std::string& arg : step) *error += " " + arg;
      *error += ": exit " + std::to_string(code) + " " + output;
      return false;
    }
  }
  return true;
}

bool InNetNamespace(const std::string& ns, const std::function<void()>& work) {
  bool entered = false;
  // setns with CLONE_NEWNET moves just the calling thread, so the caller keeps its own namespace;
  // `entered` is read after the join.
  std::thread worker([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) work();
  });
  worker.join();
  return entered;
}
