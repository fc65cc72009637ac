#include "common/decimal.h"

namespace korvo {

std::string to_string(DecimalError e) {
  switch (e) {
    case DecimalError::Empty:
      return "cannot parse integer from empty string";
    case DecimalError::InvalidDigit:
      return "invalid digit found in string";
    case DecimalError::PosOverflow:
      return "number too large to fit in target type";
  }
  return {};
}

std::expected<std::uint64_t, DecimalError> parse_unsigned(std::string_view text,
                                                          std::uint64_t max) {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(DecimalError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    // Digit validity is checked before overflow, so errors come in scan order.
    if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::unexpected(DecimalError::PosOverflow);
    value = value * 10 + d;
  }
  return value;
}

}  // namespace korvo
