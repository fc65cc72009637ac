#include "shell/wildcard.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvo::shell {
namespace {

// The rules each scope kind uses: labels (both wildcards), URLs ("?" literal), paths ("/" kept).
constexpr WildcardRules kLabels{};
constexpr WildcardRules kUrls{.question_mark = false, .separator = std::nullopt};
constexpr WildcardRules kPaths{.question_mark = true, .separator = '/'};

TEST(WildcardMatch, HonoursEachRuleSet) {
  struct Case {
    const char* rules_name;
    WildcardRules rules;
    std::string_view pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"labels", kLabels, "m?in", "main", true},
      {"labels", kLabels, "a*/c", "a/b/c", true},
      {"labels", kLabels, "a?c", "a/c", true},
      {"labels", kLabels, "*x", "abc", false},
      // "?" is an ordinary character in URLs.
      {"urls", kUrls, "https://h/p?x=1", "https://h/p?x=1", true},
      {"urls", kUrls, "https://h/p?", "https://h/pa", false},
      {"urls", kUrls, "https://h/*", "https://h/a/b?c=d", true},
      {"urls", kUrls, "https://h/p", "https://h/p/more", false},
      // Neither wildcard takes the separator, also after backtracking.
      {"paths", kPaths, "*.log", "KorvoVPN.log", true},
      {"paths", kPaths, "*.log", "sub/deep.log", false},
      {"paths", kPaths, "*/*.log", "sub/deep.log", true},
      {"paths", kPaths, "a?c", "a/c", false},
      {"paths", kPaths, "a?c", "abc", true},
      {"paths", kPaths, "*a", "b/a", false},
      {"paths", kPaths, "*", "", true},
      {"paths", kPaths, "**", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text, c.rules), c.matches)
        << c.rules_name << ": " << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace korvo::shell
