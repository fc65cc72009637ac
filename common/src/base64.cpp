#include "common/base64.h"

#include <array>

namespace korvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      acc <<= 6;
      if (k >= 4 - padding) continue;
      const std::int8_t v = kTable[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;  // includes '=' anywhere but the final padding
      acc |= static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits below the last decoded byte must be zero.
    if (padding == 2 && (acc & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (acc & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t acc = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(acc >> 18) & 63];
    out += kAlphabet[(acc >> 12) & 63];
    out += kAlphabet[(acc >> 6) & 63];
    out += kAlphabet[acc & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t acc = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(acc >> 18) & 63];
    out += kAlphabet[(acc >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t acc = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(acc >> 18) & 63];
    out += kAlphabet[(acc >> 12) & 63];
    out += kAlphabet[(acc >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace korvo
