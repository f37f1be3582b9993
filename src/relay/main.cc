// main() chooses the real seams and builds the console; the rest receives them.
#include <memory>

#include "os/clock.h"
#include "os/console_sink.h"
#include "os/process.h"
#include "os/service_notify.h"
#include "os/socket_ops.h"
#include "output/console.h"
#include "relay/program.h"

#ifndef BRINDLEWAGONER_TIME_SCALE
#error "BRINDLEWAGONER_TIME_SCALE must be defined"
#endif

int main(int argc, char** argv) {
  // Before any socket or file exists: a closed standard descriptor must not
  // be handed to a link.
  HoldStandardDescriptors();
  // Test-only builds run the clock and the socket timeouts faster.
  constexpr double kTimeScale = BRINDLEWAGONER_TIME_SCALE;
  std::unique_ptr<Clock> clock = MakeRealClock(kTimeScale);
  std::unique_ptr<SocketOps> sockets = MakePosixSocketOps(kTimeScale);
  std::unique_ptr<ConsoleSink> sink = MakeStdoutSink();
  Console console(*sink);
  std::unique_ptr<ServiceNotifier> notifier = MakePosixServiceNotifier();
  InstallClock(clock.get());
  InstallSocketOps(sockets.get());
  InstallServiceNotifier(notifier.get());
  RunProgram(console, argc, argv);
}
