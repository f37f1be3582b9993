// Small socket and file helpers shared by the benchmark tools.
#ifndef BRINDLEWAGONER_BENCH_NET_UTIL_H_
#define BRINDLEWAGONER_BENCH_NET_UTIL_H_

#include <csignal>
#include <cstdint>
#include <string>

// A listening TCP socket on 127.0.0.1:`port` (0: any free port), or -1.
int ListenLoopback(int port);
// The local port of a bound socket.
int LocalPort(int fd);
// Connects to 127.0.0.1:`port`, retrying for up to `seconds`; the socket or -1.
int ConnectLoopback(int port, double seconds);
bool SetNonBlocking(int fd);
// Writes `text` to `path` atomically (a temporary file, then rename).
bool WriteFileAtomic(const std::string& path, const std::string& text);
// A 64-bit counter in a file mapped shared, so that one process counts and
// another reads it without a system call. Null on failure.
volatile uint64_t* MapCounter(const std::string& path, bool create);

// Installs a handler for SIGTERM and SIGINT that sets the returned flag, and
// ignores SIGPIPE.
volatile std::sig_atomic_t* InstallStopSignals();

#endif  // BRINDLEWAGONER_BENCH_NET_UTIL_H_
