#include "confirmation.h"

#include <gtest/gtest.h>

namespace korvo::lockdown {
namespace {

TEST(Confirmation, AcceptsOnlyALoneYAfterTrimmingUnicodeWhiteSpace) {
  const char* accepted[] = {"y",          "Y",          "y\n",          " Y\r\n",
                            "\ty \n",     "\v\fy\x0b",  "\u00a0y\u3000\n", "\u2028\u205fY\u0085",
                            "\u2000\u200ay\u202f\u1680"};
  for (const char* a : accepted) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(is_confirmation(a));
  }
  const char* refused[] = {"",     "\n",   "n\n",     "yes\n", "Yes",   "yy",   "y n",
                           "y\u200b",  // zero-width space is not White_Space
                           "\u00ffy", "\xd1\x83",  // Cyrillic u, not y
                           "Y\u00a0!", "-y"};
  for (const char* r : refused) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(is_confirmation(r));
  }
}

TEST(Confirmation, TrimKeepsInnerTextAndMultibyteCharacters) {
  EXPECT_EQ(trim_white_space("\u3000 a\u00a0b \u2029"), "a\u00a0b");
  EXPECT_EQ(trim_white_space("\u00e9\u00a0"), "\u00e9");
  EXPECT_EQ(trim_white_space(" \u3000 "), "");
}

}  // namespace
}  // namespace korvo::lockdown
