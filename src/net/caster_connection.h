// The caster connection: up to 20 login tries, each connecting the caster link
// with the retry policy of the source connection (the pause carried over), then
// the NTRIP version 1 server login. An attempt fails when the new link cannot
// be bounded (SetTimeouts) or readied for relaying (SetRelayOptions). While the
// caster cannot be reached, one block is read from the source link and dropped
// after every failed attempt. Returns only when the caster has accepted the
// login; ends the process when the attempts run out or after the 20th refusal.
#ifndef BRINDLEWAGONER_NET_CASTER_CONNECTION_H_
#define BRINDLEWAGONER_NET_CASTER_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/tcp_socket.h"
#include "os/secret_bytes.h"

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

void ConnectCaster(TCPSocket& link, std::uint32_t address, int port, const std::string& mountpoint,
                   std::string_view password, int attempts, int retryInterval,
                   TCPSocket& sourceLink);

#endif  // BRINDLEWAGONER_NET_CASTER_CONNECTION_H_
