// A console over a test's sink, installed from Use until the next Use or the
// end of the test: each Use starts a console afresh, its renderer chosen from
// the sink's kind as it is then.
#ifndef BRINDLEWAGONER_TESTS_TEST_CONSOLE_H_
#define BRINDLEWAGONER_TESTS_TEST_CONSOLE_H_

#include <memory>

#include "output/console.h"

class TestConsole {
 public:
  TestConsole() = default;
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;
  ~TestConsole() { Remove(); }

  void Use(ConsoleSink& sink) {
    Remove();
    console_ = std::make_unique<Console>(sink);
    InstallConsole(console_.get());
  }
  void Remove() {
    InstallConsole(nullptr);
    console_.reset();
  }

 private:
  std::unique_ptr<Console> console_;
};

#endif  // BRINDLEWAGONER_TESTS_TEST_CONSOLE_H_
