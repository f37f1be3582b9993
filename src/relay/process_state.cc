#include "relay/process_state.h"

// The protocol file (output) is made before these; the links in this order, so
// that the caster link goes first at destruction.
RunConfig runConfig;
bool protocolEnabled = false;
TCPSocket sourceSocket;
TCPSocket casterSocket;
std::atomic<bool> sourceConnected{false};
std::atomic<bool> casterConnected{false};
std::atomic<bool> interruptUnderWay{false};
