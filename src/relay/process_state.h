// The process-wide state shared by the relay loop and the interrupt path.
#ifndef BRINDLEWAGONER_RELAY_PROCESS_STATE_H_
#define BRINDLEWAGONER_RELAY_PROCESS_STATE_H_

#include <atomic>

#include "net/tcp_socket.h"
#include "os/run_config.h"

extern RunConfig runConfig;     // filled once by ParseCommandLine
extern bool protocolEnabled;    // set once when "-p" is given
extern TCPSocket sourceSocket;  // the link to the data source
extern TCPSocket casterSocket;  // the link to the caster
// Set by the interrupt path, under the exit lock, before it closes anything: a
// failure the main thread sees from then on may be the interrupt's doing.
extern std::atomic<bool> interruptUnderWay;

#endif  // BRINDLEWAGONER_RELAY_PROCESS_STATE_H_
