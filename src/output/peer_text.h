// Text received from a peer, made safe to show on the console and to store in
// the protocol file: neither a terminal nor a viewer of the file can be driven
// by it.
#ifndef BRINDLEWAGONER_OUTPUT_PEER_TEXT_H_
#define BRINDLEWAGONER_OUTPUT_PEER_TEXT_H_

#include <string>
#include <string_view>

// `text` with every byte outside printable ASCII written as \xNN (two
// lower-case hex digits), except TAB, LF and a CR right before an LF.
std::string NeutralisePeerText(std::string_view text);

#endif  // BRINDLEWAGONER_OUTPUT_PEER_TEXT_H_
