// The source connection: brings the source link up with the retry policy (an
// attempt is SourceLink::Open), shows progress and outcome and records them.
// True with the link up; false once a limited number of attempts ran out and
// the give-up lines are out (the caller waits and ends the program). The
// reason of a failed attempt goes to the journal alone (AttemptNotes).
#ifndef BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
#define BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_

#include "net/source_link.h"

class Console;

bool ConnectSource(Console& console, SourceLink& link, int attempts, int retryInterval);

#endif  // BRINDLEWAGONER_NET_SOURCE_CONNECTION_H_
