#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/host_lookup.h"

namespace {

bool DottedText(const in_addr& address, std::string* dotted) {
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return false;
  *dotted = text;
  return true;
}

}  // namespace

bool ParseNumericAddress(const std::string& host, std::string* dotted) {
  in_addr address{};
  if (::inet_aton(host.c_str(), &address) == 0) return false;
  return DottedText(address, dotted);
}

bool LookUpHostName(const std::string& name, std::string* dotted) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool ok = false;
  // The first address of the list; the rest are ignored.
  if (found != nullptr && found->ai_family == AF_INET && found->ai_addr != nullptr) {
    ok = DottedText(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted);
  }
  ::freeaddrinfo(found);
  return ok;
}
