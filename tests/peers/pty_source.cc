// A demo receiver on a serial device, played by a pseudo-terminal: holds the
// master side, publishes the slave under a symbolic link (as udev does under
// /dev/serial/by-id), and writes a demo frame to it at a fixed interval
// (0: as fast as the relay reads). What the relay writes to the device is
// read and logged. With --group, the slave belongs to that group with mode
// 0660, as a serial device does (dialout). With --record, every frame goes
// to FILE as well, in the order written. With --from-port, the frames are
// none of its own: it copies what a TCP server on 127.0.0.1:PORT sends, as
// fast as the device takes it (the benchmark's source behind a serial line).
// Ends on SIGINT, SIGTERM or SIGHUP, or when that server closes, removing the
// link.
//
//   pty_source --link PATH [--interval-ms 1000] [--frame-bytes 300]
//              [--group dialout] [--quiet] [--record FILE] [--from-port PORT]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "demo_frame.h"
#include "demo_options.h"
#include "pseudo_terminal.h"

namespace {

std::atomic<bool> stopping{false};
std::atomic<unsigned long long> framesWritten{0};
std::atomic<unsigned long long> bytesFromRelay{0};

// Writes all of `bytes`, waiting for room; false once stopping.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stopping) return false;
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Full (or, with no slave open, EIO): wait for the relay, and read what
    // it wrote meanwhile.
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return true;
}

void Feed(int master, int intervalMs, size_t frameBytes, std::FILE* record) {
  for (uint32_t sequence = 0; !stopping; ++sequence) {
    const std::string frame = EncodeDemoFrame(sequence, frameBytes + (sequence % 5) * 17);
    if (record != nullptr) {
      std::fwrite(frame.data(), 1, frame.size(), record);
      std::fflush(record);
    }
    if (!WriteAll(master, frame)) return;
    ++framesWritten;
    if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}

// Copies the stream of 127.0.0.1:`port` to the device until either ends.
void Copy(int master, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("pty_source: connect");
    stopping = true;
    return;
  }
  static char buffer[1 << 16];
  while (!stopping) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(master, std::string(buffer, static_cast<std::size_t>(n)))) break;
  }
  close(fd);
  stopping = true;
}

void Drain(int master) {
  char buffer[256];
  while (!stopping) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      bytesFromRelay += static_cast<unsigned long long>(n);
    } else {
      // EIO while no slave is open.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  DemoCommandLine line;
  if (int status = ReadDemoCommandLine(argc, argv, 0,
                                       {{"--link", ""},
                                        {"--interval-ms", "1000"},
                                        {"--frame-bytes", "300"},
                                        {"--group", ""},
                                        {"--from-port", ""}},
                                       &line)) {
    return status;
  }
  const std::string link = line.options["--link"];
  if (link.empty()) {
    std::fprintf(stderr, "pty_source: --link PATH is required\n");
    return 2;
  }
  std::string slave;
  int master = OpenPseudoTerminal(&slave);
  if (master < 0) {
    std::perror("pty_source: pseudo-terminal");
    return 1;
  }
  fcntl(master, F_SETFL, O_NONBLOCK);
  // Raw until the relay sets its own: no echo of what waits for it.
  termios raw{};
  tcgetattr(master, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  const std::string group = line.options["--group"];
  if (!group.empty()) {
    struct group* g = getgrnam(group.c_str());
    if (g == nullptr || chown(slave.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 ||
        chmod(slave.c_str(), 0660) != 0) {
      std::fprintf(stderr, "pty_source: cannot give %s to group %s\n", slave.c_str(), group.c_str());
      return 1;
    }
  }
  const std::string fresh = link + ".new";
  unlink(fresh.c_str());
  if (symlink(slave.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    std::perror("pty_source: link");
    return 1;
  }
  std::printf("pty_source: %s -> %s\n", link.c_str(), slave.c_str());
  std::fflush(stdout);

  const std::string fromPort = line.options["--from-port"];
  std::thread feeder =
      fromPort.empty()
          ? std::thread(Feed, master, std::atoi(line.options["--interval-ms"].c_str()),
                        std::strtoul(line.options["--frame-bytes"].c_str(), nullptr, 10),
                        line.record.get())
          : std::thread(Copy, master, std::atoi(fromPort.c_str()));
  std::thread drainer(Drain, master);
  unsigned long long lastFrames = 0;
  while (!stopping && !WaitForStopSignal(1000)) {
    if (line.quiet || framesWritten == lastFrames) continue;
    lastFrames = framesWritten;
    std::printf("pty_source: frames written %llu, bytes from the relay %llu\n", lastFrames,
                bytesFromRelay.load());
    std::fflush(stdout);
  }
  stopping = true;
  feeder.join();
  drainer.join();
  unlink(link.c_str());
  std::printf("pty_source: stopped after %llu frames\n", framesWritten.load());
  return 0;
}
