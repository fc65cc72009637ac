#pragma once
// Wildcard patterns as capability entries write them: "*" stands for any run of characters and,
// where the rules allow it, "?" for any one; every other character stands for itself.

#include <optional>
#include <string_view>

namespace korvo::shell {

struct WildcardRules {
  // "?" matches any one character; otherwise it is an ordinary character (as in URLs).
  bool question_mark = true;
  // A character no wildcard matches (for paths, "/": "*" stays within one folder).
  std::optional<char> separator;
};

bool wildcard_match(std::string_view pattern, std::string_view text, WildcardRules rules = {});

}  // namespace korvo::shell
