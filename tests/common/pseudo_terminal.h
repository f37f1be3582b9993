// A new pseudo-terminal pair standing in for a serial device: the caller holds
// the master; the slave's path is for the program under test to open.
#ifndef BRINDLEWAGONER_TESTS_PSEUDO_TERMINAL_H_
#define BRINDLEWAGONER_TESTS_PSEUDO_TERMINAL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// The master's descriptor and the slave's path in `*slave`; -1 when no pair
// could be had.
inline int OpenPseudoTerminal(std::string* slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) close(master);
    return -1;
  }
  *slave = name;
  return master;
}

#endif  // BRINDLEWAGONER_TESTS_PSEUDO_TERMINAL_H_
