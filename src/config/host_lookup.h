// The platform's two ways of turning a host text into an IPv4 address: the
// numbers-and-dots forms, and a name lookup through the resolver. Both write
// the address as dotted decimal text. Host resolution calls the name lookup
// through the installed NameLookup, so tests never reach a real resolver.
#ifndef BRINDLEWAGONER_CONFIG_HOST_LOOKUP_H_
#define BRINDLEWAGONER_CONFIG_HOST_LOOKUP_H_

#include <string>

// True with `*dotted` set when `host` is an IPv4 address in any of the
// numbers-and-dots forms (one to four parts, decimal, octal or hexadecimal).
bool ParseNumericAddress(const std::string& host, std::string* dotted);

// Looks `name` up as a host name (IPv4, stream sockets) and sets `*dotted` to
// the first address found. False when the lookup finds nothing. Blocks until
// the resolver answers.
bool LookUpHostName(const std::string& name, std::string* dotted);

class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // As LookUpHostName.
  virtual bool LookUp(const std::string& name, std::string* dotted) = 0;
};

// The name lookup ResolveHost uses; not owned. Until one is installed (or
// after a null one), LookUpHostName.
void InstallNameLookup(NameLookup* lookup);

#endif  // BRINDLEWAGONER_CONFIG_HOST_LOOKUP_H_
