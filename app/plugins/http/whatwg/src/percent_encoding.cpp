/*
 * Percent-encodes and percent-decodes URL text. in_encode_set decides membership for each encode
 * set; the encoders call it for each code point or byte and write "%XX" escapes for UTF-8 bytes,
 * while decoding turns valid "%XX" triples back into bytes and copies everything else.
 */
#include "percent_encoding.h"

#include "unicode.h"
#include "whatwg/data_url.h"

namespace korvo::whatwg::detail {

// The sets build on each other: query is inside special_query and path, path is inside userinfo,
// and userinfo is inside the last set. Fragment is a separate set.
bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, 0x7F and every non-ASCII code point are in every set.
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::userinfo) return userinfo;
  // Returned for any set value not tested above.
  return userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

static void append_byte_escape(std::string& out, unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[b >> 4]);
  out.push_back(hex[b & 0xF]);
}

void percent_encode_append(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    // Reached only for 0x20 to 0x7E, so the narrowing cast keeps the character.
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  utf8_append(bytes, c);
  // Each UTF-8 byte is escaped, so U+00E9 becomes "%C3%A9".
  for (auto b : bytes) append_byte_escape(out, static_cast<unsigned char>(b));
}

std::string percent_encode(std::u32string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (auto c : input) percent_encode_append(out, c, set);
  return out;
}

// Works byte-wise, so every byte of a multi-byte sequence is escaped.
std::string percent_encode_utf8(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (auto ch : input) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || in_encode_set(b, set))
      append_byte_escape(out, b);
    else
      out.push_back(ch);
  }
  return out;
}

// Malformed escapes are copied as they stand, so "%4G" stays "%4G".
std::string percent_decode_string(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace korvo::whatwg::detail

namespace korvo::whatwg {

std::vector<std::uint8_t> percent_decode(std::string_view input) {
  const auto s = detail::percent_decode_string(input);
  return {s.begin(), s.end()};
}

}  // namespace korvo::whatwg
