#include "relay/process_state.h"

// Never destroyed while the program runs: every end is an _exit
// (os/process.h), after the links and the file were closed explicitly.
RunConfig runConfig;
bool protocolEnabled = false;
TCPSocket sourceSocket;
TCPSocket casterSocket;
namespace {
TCPSourceLink tcpSource(sourceSocket);
SerialSourceLink serialSource;
}  // namespace
std::atomic<SourceLink*> sourceLink{&tcpSource};
std::atomic<bool> interruptUnderWay{false};

void ChooseSourceLink(const RunConfig& config) {
  if (config.sourceDevice.empty()) {
    tcpSource.SetPeer(config.sourceHost, config.sourceAddress, config.sourcePort);
    sourceLink = &tcpSource;
  } else {
    serialSource.SetDevice(config.sourceDevice, config.sourceSpeed);
    sourceLink = &serialSource;
  }
}
