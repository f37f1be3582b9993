// A test's protocol file: its end (stopped, its records waited for up to
// kProtocolEndSeconds) and its content once the writer has written it all.
#ifndef BRINDLEWAGONER_TESTS_TEST_PROTOCOL_FILE_H_
#define BRINDLEWAGONER_TESTS_TEST_PROTOCOL_FILE_H_

#include <fstream>
#include <sstream>
#include <string>

#include "output/protocol_file.h"

inline void CloseProtocolFile() {
  StopProtocolFile();
  WaitForProtocolFile(kProtocolEndSeconds);
}

// Everything in `path` (empty when it cannot be read), after the writer
// thread's records are in.
inline std::string ReadProtocolFile(const std::string& path) {
  WaitForProtocolFile(kProtocolEndSeconds);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

#endif  // BRINDLEWAGONER_TESTS_TEST_PROTOCOL_FILE_H_
