/*
 * Declares the UTF-8 conversions, plus inline ASCII character tests that take char32_t. Because of
 * that signature, the parsers can apply the same tests to decoded code points and to single bytes.
 */
#pragma once

#include <string>
#include <string_view>

namespace korvo::whatwg::detail {

// Decodes UTF-8; each invalid sequence becomes U+FFFD.
std::u32string utf8_decode(std::string_view input);
void utf8_append(std::string& out, char32_t c);
std::string utf8_encode(std::u32string_view input);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only A to Z are shifted by 32; every other code point, including non-ASCII letters, is returned
// unchanged.
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Returns 0 to 15 for a hex digit in either case, for example 'B' gives 11, and -1 for anything
// else.
inline int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}
std::string ascii_lowercase(std::string_view s);

}  // namespace korvo::whatwg::detail
