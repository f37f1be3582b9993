#include "output/peer_text.h"

namespace {

bool IsKept(std::string_view text, std::size_t i) {
  unsigned char byte = static_cast<unsigned char>(text[i]);
  if (byte >= 0x20 && byte <= 0x7E) return true;
  if (byte == '\t' || byte == '\n') return true;
  return byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
}

}  // namespace

std::string NeutralisePeerText(std::string_view text) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsKept(text, i)) {
      shown += text[i];
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(text[i]);
    shown += "\\x";
    shown += kHexDigits[byte >> 4];
    shown += kHexDigits[byte & 0x0F];
  }
  return shown;
}
