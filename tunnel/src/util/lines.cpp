#include "util/lines.h"

#include <cstdint>

namespace korvo::tunnel::detail {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `pos`; returns its length, 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  auto b = static_cast<std::uint8_t>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    auto cb = static_cast<std::uint8_t>(s[pos + i]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, 0, c);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    char32_t c = 0;
    std::size_t len = decode_at(text, start, c);
    if (len == 0 || start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace korvo::tunnel::detail
