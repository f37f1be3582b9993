// The end of a test's protocol file: stopped, and its records waited for up
// to kProtocolEndSeconds.
#ifndef BRINDLEWAGONER_TESTS_CLOSE_PROTOCOL_FILE_H_
#define BRINDLEWAGONER_TESTS_CLOSE_PROTOCOL_FILE_H_

#include "output/protocol_file.h"

inline void CloseProtocolFile() {
  StopProtocolFile();
  WaitForProtocolFile(kProtocolEndSeconds);
}

#endif  // BRINDLEWAGONER_TESTS_CLOSE_PROTOCOL_FILE_H_
