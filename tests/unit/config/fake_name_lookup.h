// A name lookup for unit tests: answers from a table, keeps every name it was
// asked for, and never reaches a real resolver. Installed for its lifetime.
#ifndef BRINDLEWAGONER_TESTS_FAKE_NAME_LOOKUP_H_
#define BRINDLEWAGONER_TESTS_FAKE_NAME_LOOKUP_H_

#include <map>
#include <string>
#include <vector>

#include "config/host_lookup.h"

class FakeNameLookup : public NameLookup {
 public:
  FakeNameLookup() { InstallNameLookup(this); }
  ~FakeNameLookup() override { InstallNameLookup(nullptr); }
  bool LookUp(const std::string& name, std::string* dotted) override {
    asked.push_back(name);
    auto found = addresses.find(name);
    if (found == addresses.end()) return false;
    *dotted = found->second;
    return true;
  }
  FakeNameLookup(const FakeNameLookup&) = delete;
  FakeNameLookup& operator=(const FakeNameLookup&) = delete;

  std::map<std::string, std::string> addresses;  // name -> first address
  std::vector<std::string> asked;                // every name looked up, in order
};

#endif  // BRINDLEWAGONER_TESTS_FAKE_NAME_LOOKUP_H_
