#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::whatwg::detail {

// An ECMAScript regular expression (flags "v" or "vi") compiled with PCRE2.
// Immutable after creation; match() may run concurrently.
class PatternRegex {
public:
  static std::expected<PatternRegex, std::string> compile(std::string_view ecmascript, bool ignore_case);

  // Captures 1..n of a match of the whole subject; nullopt when no match.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view subject) const;
  bool matches(std::string_view subject) const;

private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

// Rewrites an ECMAScript pattern into PCRE2 syntax with the same meaning;
// an error for syntax PCRE2 cannot express.
std::expected<std::string, std::string> translate_ecmascript_regex(std::string_view source);

}  // namespace korvo::whatwg::detail
