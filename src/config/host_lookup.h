// The platform's two ways of turning a host text into an IPv4 address: the
// numbers-and-dots forms, and a name lookup through the resolver. Both write
// the address as dotted decimal text. Host resolution calls the name lookup
// through a replaceable function, so tests never reach a real resolver.
#ifndef BRINDLEWAGONER_CONFIG_HOST_LOOKUP_H_
#define BRINDLEWAGONER_CONFIG_HOST_LOOKUP_H_

#include <functional>
#include <string>

// True with `*dotted` set when `host` is an IPv4 address in any of the
// numbers-and-dots forms (one to four parts, decimal, octal or hexadecimal).
bool ParseNumericAddress(const std::string& host, std::string* dotted);

// Looks `name` up as a host name (IPv4, stream sockets) and sets `*dotted` to
// the first address found. False when the lookup finds nothing. Blocks until
// the resolver answers.
bool LookUpHostName(const std::string& name, std::string* dotted);

using NameLookup = std::function<bool(const std::string& name, std::string* dotted)>;

// The name lookup ResolveHost uses: LookUpHostName until replaced. An
// empty `lookup` restores LookUpHostName.
void InstallNameLookup(NameLookup lookup);

#endif  // BRINDLEWAGONER_CONFIG_HOST_LOOKUP_H_
