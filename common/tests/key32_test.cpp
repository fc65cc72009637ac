#include "common/key32.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Key32, WipedWhenMovedFromAndComparedByValue) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0xAB);
  Key32 a(raw);
  Key32 b = a;
  EXPECT_EQ(a, b);
  Key32 c = std::move(a);
  EXPECT_EQ(c, b);
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(a.bytes(), zero);  // NOLINT(bugprone-use-after-move)
  const std::array<std::uint8_t, 32>& view = c;
  EXPECT_EQ(view, raw);
}

}  // namespace
}  // namespace korvo
