// A console over a test's sink, built afresh by each Use (its renderer chosen
// from the sink's kind as it is then) and handed to the code under test as a
// Console&.
#ifndef BRINDLEWAGONER_TESTS_TEST_CONSOLE_H_
#define BRINDLEWAGONER_TESTS_TEST_CONSOLE_H_

#include <memory>

#include "output/console.h"

class TestConsole {
 public:
  TestConsole() = default;
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  Console& Use(ConsoleSink& sink) {
    console_.reset();
    console_ = std::make_unique<Console>(sink);
    return *console_;
  }
  void Remove() { console_.reset(); }

  // The console of the last Use.
  operator Console&() { return *console_; }
  Console* operator->() { return console_.get(); }

 private:
  std::unique_ptr<Console> console_;
};

#endif  // BRINDLEWAGONER_TESTS_TEST_CONSOLE_H_
