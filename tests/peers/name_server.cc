// A name server for the container test: answers every A query for NAME over
// UDP on [::1]:53 with 127.0.0.1, any other name with NXDOMAIN and any other
// type with no answer. Only reachable over IPv6, so a resolver that cannot
// open an AF_INET6 socket finds nothing.
//   name_server NAME
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// The query's name as dotted text, lower case; empty when malformed. `end`
// is set to the offset after the question's type and class.
std::string QueryName(const unsigned char* q, std::size_t n, std::size_t* end) {
  std::string name;
  std::size_t i = 12;
  while (i < n && q[i] != 0) {
    std::size_t length = q[i++];
    if (length > 63 || i + length > n) return "";
    if (!name.empty()) name += '.';
    for (std::size_t k = 0; k < length; ++k) name += static_cast<char>(std::tolower(q[i + k]));
    i += length;
  }
  if (i + 5 > n) return "";
  *end = i + 5;
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: name_server NAME\n");
    return 2;
  }
  std::string wanted = argv[1];
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(53);
  address.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("name_server: [::1]:53");
    return 1;
  }
  std::printf("name_server: answering %s on [::1]:53\n", wanted.c_str());
  std::fflush(stdout);
  for (;;) {
    unsigned char packet[512];
    sockaddr_in6 peer = {};
    socklen_t peerLength = sizeof peer;
    ssize_t n = ::recvfrom(fd, packet, sizeof packet - 16, 0, reinterpret_cast<sockaddr*>(&peer),
                           &peerLength);
    if (n < 12) continue;
    std::size_t end = 0;
    std::string name = QueryName(packet, static_cast<std::size_t>(n), &end);
    if (name.empty()) continue;
    int type = packet[end - 4] << 8 | packet[end - 3];
    bool known = name == wanted;
    packet[2] = 0x81;                 // a response, recursion desired
    packet[3] = known ? 0x80 : 0x83;  // recursion available; NXDOMAIN for others
    packet[4] = 0, packet[5] = 1;     // one question
    packet[6] = 0, packet[7] = known && type == 1 ? 1 : 0;
    for (int i = 8; i < 12; ++i) packet[i] = 0;
    std::size_t length = end;
    if (known && type == 1) {
      const unsigned char answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      for (unsigned char b : answer) packet[length++] = b;
    }
    ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    std::printf("name_server: %s type %d: %s\n", name.c_str(), type,
                known ? "answered" : "unknown");
    std::fflush(stdout);
  }
}
