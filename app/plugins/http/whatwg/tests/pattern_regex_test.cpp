/*
 * Tests PatternRegex, which compiles a pattern with an ignore-case flag and offers matches() for a
 * yes/no answer and match() for optional capture groups. The cases pin ECMAScript meanings where
 * PCRE2 defaults differ and syntax that must be refused. They also cover how groups that did not
 * take part appear, and case folding beyond ASCII.
 */
#include <gtest/gtest.h>

#include "pattern_regex.h"

namespace korvo::whatwg::detail {
namespace {

struct MatchCase {
  const char* regex;
  const char* subject;
  bool matches;
};

// ECMAScript meanings that differ from PCRE2's defaults.
TEST(PatternRegex, KeepsEcmaScriptSemantics) {
  const MatchCase cases[] = {
      {"^a$", "a\n", false},                       // $ only at the very end
      {"^.$", "\n", false},                        // . excludes line terminators
      {"^.$", "\xe2\x80\xa8", false},              // U+2028
      {"^.$", "\xc3\xa9", true},                   // one code point, not one byte
      {"^\\d$", "\xd9\xa3", false},                // \d is ASCII only
      {"^\\w+$", "caf\xc3\xa9", false},            // \w is ASCII only
      {"^\\s$", "\xc2\xa0", true},                 // U+00A0 is whitespace
      {"^\\s$", "\xef\xbb\xbf", true},             // U+FEFF is whitespace
      {"^[\\s]$", "\xe3\x80\x80", true},           // also inside a class
      {"^\\S$", "\xc2\xa0", false},
      {"^\\u0041\\u{1F6B2}$", "A\xf0\x9f\x9a\xb2", true},
      {"^[^]$", "\n", true},
      {"^[]?$", "", true},
      {"^[]$", "a", false},
      {"^a{2}$", "aa", true},
      {"^(?<n>x)\\k<n>$", "xx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.regex) + " ~ " + c.subject);
    auto re = PatternRegex::compile(c.regex, false);
    ASSERT_TRUE(re.has_value()) << re.error();
    EXPECT_EQ(re->matches(c.subject), c.matches);
    // Both entry points are checked on every row so that matches() and match() cannot disagree.
    EXPECT_EQ(re->match(c.subject).has_value(), c.matches);
  }
}

TEST(PatternRegex, RefusesSyntaxOutsideTheUnicodeModes) {
  // Lone closing brackets, incomplete quantifiers and escapes, and class set syntax must all fail
  // to compile.
  for (const char* bad : {"a]", "a}", "a{", "a{,2}", "[a", "(", "\\", "\\u12", "\\u{}", "[[a-z]--[aeiou]]",
                          "[\\d&&[0-1]]", "[\\q{abc}]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PatternRegex::compile(bad, false).has_value());
  }
}

TEST(PatternRegex, CapturesAndUnsetGroups) {
  auto re = PatternRegex::compile("^(a)?(b)(c)?$", false);
  ASSERT_TRUE(re);
  auto groups = re->match("b");
  ASSERT_TRUE(groups);
  // match() yields only the numbered groups, without the whole match, so three groups give size 3.
  // A group that did not take part is nullopt, not an empty string.
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_FALSE((*groups)[0].has_value());
  EXPECT_EQ((*groups)[1], "b");
  EXPECT_FALSE((*groups)[2].has_value());
}

TEST(PatternRegex, IgnoreCaseFoldsBeyondAscii) {
  auto re = PatternRegex::compile("^caf\xc3\xa9$", true);
  ASSERT_TRUE(re);
  // With ignore case, the two-byte accented letter matches its uppercase form, which needs Unicode
  // folding rather than byte comparison.
  EXPECT_TRUE(re->matches("CAF\xc3\x89"));
  EXPECT_FALSE(PatternRegex::compile("^caf\xc3\xa9$", false)->matches("CAF\xc3\x89"));
}

}  // namespace
}  // namespace korvo::whatwg::detail
