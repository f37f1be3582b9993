#include "relay/process_state.h"

// Never destroyed while the program runs: every end is an _exit
// (os/process.h), after the links and the file were closed explicitly.
RunConfig runConfig;
bool protocolEnabled = false;
TCPSocket sourceSocket;
TCPSocket casterSocket;
std::atomic<bool> interruptUnderWay{false};
