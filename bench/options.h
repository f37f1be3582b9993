// A tiny "--name value" option reader for the benchmark tools.
#ifndef BRINDLEWAGONER_BENCH_OPTIONS_H_
#define BRINDLEWAGONER_BENCH_OPTIONS_H_

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class Options {
 public:
  // Every argument must be "--name value"; a name may repeat.
  Options(int argc, char** argv, const char* usage) : usage_(usage) {
    for (int i = 1; i < argc; ++i) {
      std::string name = argv[i];
      if (name.rfind("--", 0) != 0 || i + 1 >= argc) Fail("bad argument: " + name);
      values_.emplace(name.substr(2), argv[++i]);
    }
  }

  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  std::string Text(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  double Number(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0') Fail("not a number: --" + name);
    return v;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    auto range = values_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
  [[noreturn]] void Fail(const std::string& why) const {
    std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage_);
    std::exit(2);
  }

 private:
  const char* usage_;
  std::multimap<std::string, std::string> values_;
};

#endif  // BRINDLEWAGONER_BENCH_OPTIONS_H_
