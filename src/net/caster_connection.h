// The caster connection: up to 20 login tries, each connecting the caster link
// with the retry policy of the source connection (the pause carried over), then
// the NTRIP version 1 server login. An attempt fails when the new link cannot
// be bounded (SetTimeouts) or readied for relaying (SetRelayOptions). While the
// caster cannot be reached, one block is read from the source link and dropped
// after every failed attempt. Returns once the caster has accepted the login,
// or once the attempts ran out or the 20th login was refused and the error's
// lines are out (the caller waits and ends the program).
#ifndef BRINDLEWAGONER_NET_CASTER_CONNECTION_H_
#define BRINDLEWAGONER_NET_CASTER_CONNECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "net/source_link.h"
#include "net/tcp_socket.h"
#include "os/secret_bytes.h"

class Console;

constexpr int kLoginTries = 20;
constexpr int kRefusalPauseMs = 30000;
// Bound on the whole login reply and on every block sent to the caster.
constexpr int kCasterTimeoutMs = 20000;

// Composes the login request in `*request` (memory that core dumps leave
// out, as the password's).
void ComposeLoginRequest(SecretBytes* request, std::string_view password,
                         std::string_view mountpoint);

// Whether the reply text holds "OK\r\n".
bool LoginAccepted(std::string_view reply);

enum class CasterLogin {
  kAccepted,     // logged in; the link's `connected` is true
  kUnreachable,  // a login try's attempts ran out
  kRefused,      // the caster refused kLoginTries logins in a row
};

// The caster at `address` (network byte order) and `port`; `host` is the
// address as shown, in the journal's notes.
CasterLogin ConnectCaster(Console& console, TCPSocket& link, const std::string& host,
                          std::uint32_t address, int port, const std::string& mountpoint,
                          std::string_view password, int attempts, int retryInterval,
                          SourceLink& sourceLink);

#endif  // BRINDLEWAGONER_NET_CASTER_CONNECTION_H_
