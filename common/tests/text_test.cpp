#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvo {
namespace {

using namespace std::chrono_literals;

TEST(OsErrorText, MessageAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ESRCH), "No such process (os error 3)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(FormatDuration, LikeADebugDuration) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},
      {10ns, "10ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {350ms, "350ms"},
      {1234567ns, "1.234567ms"},
      {2s, "2s"},
      {125500ms, "125.5s"},
      {1s + 1ns, "1.000000001s"},
      {10s + 250ms, "10.25s"},
      {-5ns, "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text) << d.count();
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // Truncated three-byte sequence: one replacement for the maximal subpart.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // Each lone continuation byte is its own subpart.
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogates and overlongs: E0 80 is not a valid prefix, so each byte is replaced.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Quoted, EscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"endpoint", R"("endpoint")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\x01", R"("\u{1}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"it's caf\xC3\xA9", "\"it's caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted(in), out);
}

}  // namespace
}  // namespace korvo
