// The one loop that writes a whole buffer to a descriptor that blocks (the
// non-blocking outputs write what the descriptor takes, once, in
// os/output_queue_posix.cc).
#ifndef BRINDLEWAGONER_OS_WRITE_ALL_H_
#define BRINDLEWAGONER_OS_WRITE_ALL_H_

#include <cstddef>

// Writes all `n` bytes to `fd`, retrying partial and interrupted writes;
// another error, or a write that takes nothing, ends it. Returns the bytes
// written; most callers have nobody to report a shortfall to.
std::size_t WriteAll(int fd, const char* data, std::size_t n);

#endif  // BRINDLEWAGONER_OS_WRITE_ALL_H_
