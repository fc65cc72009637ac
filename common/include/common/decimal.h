#pragma once
// Strict unsigned decimal parsing: optional leading "+", then ASCII digits only. Errors are
// reported in scan order with these exact texts:
//   "cannot parse integer from empty string"  (empty input)
//   "invalid digit found in string"           (lone sign, '-', blank, any non-digit)
//   "number too large to fit in target type"  (value exceeds the type)

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvo {

enum class DecimalError { Empty, InvalidDigit, PosOverflow };
std::string to_string(DecimalError e);

std::expected<std::uint64_t, DecimalError> parse_unsigned(std::string_view text, std::uint64_t max);

template <typename T>
std::expected<T, DecimalError> parse_decimal(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  auto v = parse_unsigned(text, static_cast<std::uint64_t>(static_cast<T>(~T{0})));
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

}  // namespace korvo
