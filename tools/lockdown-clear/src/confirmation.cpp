#include "confirmation.h"

#include <cstdint>

namespace korvo::lockdown {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting with this byte (the text is known to be valid).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::uint32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading side: step forward one character at a time.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[start]));
    if (start + len > text.size() || !is_white_space(decode(text, start, len))) break;
    start += len;
  }
  // Trailing side: find each character's first byte by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    if (!is_white_space(decode(text, lead, end - lead))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_confirmation(std::string_view answer) {
  const std::string_view t = trim_white_space(answer);
  return t == "y" || t == "Y";
}

}  // namespace korvo::lockdown
