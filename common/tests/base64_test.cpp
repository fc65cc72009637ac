#include "common/base64.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    auto d = base64_decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(*d, bytes(plain));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* cases[] = {
      "Zg",         // padding missing
      "Zm8",        // padding missing
      "Zh==",       // stray bits in the last symbol
      "Zm9=",       // stray bits
      "Zg=",        // short padding
      "Zg===",      // too much padding
      "Z===",       // three padding symbols
      "Zg==Zg==",   // padding in the middle
      "Zm9v\n",     // whitespace
      " Zm9v",      // whitespace
      "Zm9-",       // URL-safe alphabet
      "Zm9_",       // URL-safe alphabet
      "Zm=v",       // padding before data
      "====",       // padding only
  };
  for (const char* text : cases) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

TEST(Base64, KeySizedInputs) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string text = base64_encode(key);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64_decode(text).value(), key);
  // The trailing "=" is not optional.
  EXPECT_FALSE(base64_decode(text.substr(0, 43)).has_value());
  // Valid base64 of another length decodes; callers check the length.
  EXPECT_EQ(base64_decode("AAAAAAAAAAAAAAAAAAAAAA==").value().size(), 16u);
}

}  // namespace
}  // namespace korvo
