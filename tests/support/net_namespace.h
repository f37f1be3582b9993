// Network namespaces for the tests that need more than 127.0.0.1 (as root,
// with iproute2): the `ip` steps that make them, and work done inside one.
#ifndef BRINDLEWAGONER_TESTS_SUPPORT_NET_NAMESPACE_H_
#define BRINDLEWAGONER_TESTS_SUPPORT_NET_NAMESPACE_H_

#include <functional>
#include <string>
#include <vector>

// Runs `ip` with each of `steps` in turn, each within `timeoutSeconds`, up to
// the first that fails: true when all passed, else false with `*error` naming
// that step, its exit code (-1: not ended in time) and its output.
bool RunIpSteps(const std::vector<std::vector<std::string>>& steps, double timeoutSeconds,
                std::string* error);

// Runs `work` on a thread that has entered network namespace `ns` (one of
// `ip netns add`), so that the sockets it makes stay there; false, and `work`
// not run, when the namespace cannot be entered.
bool InNetNamespace(const std::string& ns, const std::function<void()>& work);

#endif  // BRINDLEWAGONER_TESTS_SUPPORT_NET_NAMESPACE_H_
