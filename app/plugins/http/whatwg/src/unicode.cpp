/*
 * Converts between UTF-8 bytes and code points and lowercases ASCII text. utf8_decode reads a lead
 * byte to choose a sequence length and the allowed range of the first continuation byte, then
 * either emits one code point or one U+FFFD and resumes at the first byte it did not accept.
 * utf8_append and utf8_encode go the other way, writing one to four bytes per code point by
 * magnitude. ascii_lowercase changes only A to Z, so multi-byte sequences pass through unchanged.
 */
#include "unicode.h"

namespace korvo::whatwg::detail {

std::u32string utf8_decode(std::string_view in) {
  std::u32string out;
  // Reserving in.size() is an upper bound, because each decoded code point consumes at least one
  // input byte.
  out.reserve(in.size());
  std::size_t i = 0;
  const auto n = in.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    // ASCII bytes map straight to the same code point and need no continuation check.
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // The range of the first continuation byte depends on the lead byte, which rejects overlong
    // forms, surrogates and values above U+10FFFF: E0 needs A0..BF, ED needs 80..9F, F0 needs
    // 90..BF and F4 needs 80..8F.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because they could only start overlong two-byte encodings of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte or a lead byte from F5 to FF becomes one U+FFFD, and decoding
      // moves on by exactly one byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[j]);
      // Only the first continuation byte uses the narrowed range; later ones always accept 80..BF.
      const unsigned char l = (k == 1) ? lo : 0x80;
      const unsigned char h = (k == 1) ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      // Maximal subpart replaced by one U+FFFD, as the Encoding Standard does.
      out.push_back(0xFFFD);
      // j is left on the byte that failed, or on n at a truncated end, so that byte is decoded
      // fresh. For example, E2 82 41 gives U+FFFD and then 'A'.
      i = j;
      continue;
    }
    out.push_back(cp);
    i = j;
  }
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  // The output length is chosen by magnitude. For example, U+00E9 takes the two-byte branch: 0xC0
  // | (0xE9 >> 6) gives C3, and 0x80 | (0xE9 & 0x3F) gives A9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view in) {
  std::string out;
  // This reserves one byte per code point as a lower bound; non-ASCII input grows the string past
  // it.
  out.reserve(in.size());
  for (auto c : in) utf8_append(out, c);
  return out;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace korvo::whatwg::detail
