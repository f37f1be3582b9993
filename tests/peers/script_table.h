// What a fake peer does on each connection: a script for a connection's index,
// else the one for every other. Any thread.
#ifndef BRINDLEWAGONER_TESTS_PEERS_SCRIPT_TABLE_H_
#define BRINDLEWAGONER_TESTS_PEERS_SCRIPT_TABLE_H_

#include <map>
#include <mutex>

template <typename Script>
class ScriptTable {
 public:
  explicit ScriptTable(const Script& fallback) : fallback_(fallback) {}

  void Set(const Script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = script;
  }
  void SetFor(int index, const Script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    byIndex_[index] = script;
  }
  Script For(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byIndex_.find(index);
    return it != byIndex_.end() ? it->second : fallback_;
  }

 private:
  std::mutex mutex_;
  Script fallback_;
  std::map<int, Script> byIndex_;
};

#endif  // BRINDLEWAGONER_TESTS_PEERS_SCRIPT_TABLE_H_
