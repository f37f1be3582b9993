// The one loop that writes a whole buffer to a descriptor.
#ifndef BRINDLEWAGONER_OS_WRITE_ALL_H_
#define BRINDLEWAGONER_OS_WRITE_ALL_H_

#include <cstddef>

// Writes all `n` bytes to `fd`, retrying partial and interrupted writes;
// other errors end the write silently (the callers report none).
void WriteAll(int fd, const char* data, std::size_t n);

#endif  // BRINDLEWAGONER_OS_WRITE_ALL_H_
