#include "common/decimal.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

struct DecimalCase {
  const char* text;
  std::optional<std::uint8_t> value;
  const char* error;
};

TEST(ParseDecimal, U8TableInScanOrder) {
  const DecimalCase cases[] = {
      {"0", 0, nullptr},
      {"255", 255, nullptr},
      {"+24", 24, nullptr},
      {"024", 24, nullptr},
      {"0000000000000000000000007", 7, nullptr},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"2a56", std::nullopt, "invalid digit found in string"},
      {"256", std::nullopt, "number too large to fit in target type"},
      {"300", std::nullopt, "number too large to fit in target type"},
      // Overflow is met before the bad digit in scan order.
      {"999x", std::nullopt, "number too large to fit in target type"},
      {"25x6", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_decimal<std::uint8_t>(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << to_string(r.error());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(to_string(r.error()), c.error);
    }
  }
}

TEST(ParseDecimal, WidthLimits) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535").value(), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536").error(), DecimalError::PosOverflow);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616").error(),
            DecimalError::PosOverflow);
}

}  // namespace
}  // namespace korvo
