#include "shell/wildcard.h"

namespace korvo::shell {

// Iterative match that backtracks to the last "*" only.
bool wildcard_match(std::string_view pattern, std::string_view text, WildcardRules rules) {
  const auto wild_may_take = [&](char c) { return !rules.separator || c != *rules.separator; };
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               (pattern[p] == text[t] || (rules.question_mark && pattern[p] == '?' && wild_may_take(text[t])))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos && wild_may_take(text[resume])) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace korvo::shell
