// Compiles ECMAScript regular expressions with PCRE2 after rewriting them.
// translate_ecmascript_regex walks the source once, tracking whether it is inside a character
// class, and rewrites escapes, '.', '\s' and empty classes into PCRE2 forms or rejects syntax it
// cannot express. compile then compiles the result in UTF mode and keeps it in a shared holder, so
// copies of PatternRegex share one compiled code. match and matches each create their own match
// data per call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pattern_regex.h"

#include <pcre2.h>

namespace korvo::whatwg::detail {

namespace {

// ECMAScript \s: WhiteSpace and LineTerminator code points.
constexpr std::string_view kJsSpaceSet =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
// ECMAScript '.' without the s flag: anything but a line terminator.
constexpr std::string_view kJsDot = "[^\\n\\r\\x{2028}\\x{2029}]";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<std::string, std::string> translate_ecmascript_regex(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::unexpected(std::string("\\ at end of pattern"));
      const char e = s[++i];
      if (e == 'u') {
        // \uXXXX or \u{X...}
        if (i + 1 < s.size() && s[i + 1] == '{') {
          const auto close = s.find('}', i + 2);
          if (close == std::string_view::npos || close == i + 2) return std::unexpected(std::string("invalid Unicode escape"));
          for (auto k = i + 2; k < close; ++k)
            if (!is_hex(s[k])) return std::unexpected(std::string("invalid Unicode escape"));
          out += "\\x{" + std::string(s.substr(i + 2, close - i - 2)) + "}";
          i = close;
        } else {
          // Checks that four code units follow the 'u' before reading them.
          if (i + 4 >= s.size()) return std::unexpected(std::string("invalid Unicode escape"));
          for (std::size_t k = 1; k <= 4; ++k)
            if (!is_hex(s[i + k])) return std::unexpected(std::string("invalid Unicode escape"));
          out += "\\x{" + std::string(s.substr(i + 1, 4)) + "}";
          i += 4;
        }
        continue;
      }
      // \s is expanded to the ECMAScript set; outside a class it is wrapped in brackets.
      if (e == 's') {
        if (in_class)
          out += kJsSpaceSet;
        else
          out += "[" + std::string(kJsSpaceSet) + "]";
        continue;
      }
      // Outside a class \S becomes the negated set; inside one it falls through and is copied as
      // is.
      if (e == 'S' && !in_class) {
        out += "[^" + std::string(kJsSpaceSet) + "]";
        continue;
      }
      if (e == 'q') return std::unexpected(std::string("string literals in classes are not supported"));
      out.push_back('\\');
      out.push_back(e);
      continue;
    }
    if (in_class) {
      if (c == '[') return std::unexpected(std::string("nested character classes are not supported"));
      // "--" and "&&" inside a class are ECMAScript set operations.
      if ((c == '-' || c == '&') && i + 1 < s.size() && s[i + 1] == c)
        return std::unexpected(std::string("character class set operations are not supported"));
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      // "[^]" matches any code point in ECMAScript, so it becomes "[\s\S]".
      if (s.substr(i, 3) == "[^]") {
        out += "[\\s\\S]";
        i += 2;
        continue;
      }
      // "[]" never matches, which "(?!)" reproduces.
      if (s.substr(i, 2) == "[]") {
        out += "(?!)";
        i += 1;
        continue;
      }
      in_class = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' closes an empty class in ECMAScript but
      // is a literal in PCRE2; both cases are handled above.
      if (i + 1 < s.size() && s[i + 1] == '^') {
        out.push_back('^');
        ++i;
      }
      continue;
    }
    // Replaced with an explicit class so that the dot means the same thing whatever PCRE2's
    // newline settings are.
    if (c == '.') {
      out += kJsDot;
      continue;
    }
    // Lone braces and brackets are syntax errors with the u and v flags.
    if (c == ']' || c == '}') return std::unexpected(std::string("lone quantifier bracket"));
    // Only a complete "{n}", "{n,}" or "{n,m}" quantifier is accepted and copied through.
    if (c == '{') {
      std::size_t k = i + 1;
      bool digits = false;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
        ++k;
        digits = true;
      }
      if (k < s.size() && s[k] == ',') {
        ++k;
        while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      }
      if (!digits || k >= s.size() || s[k] != '}') return std::unexpected(std::string("incomplete quantifier"));
      out += s.substr(i, k - i + 1);
      i = k;
      continue;
    }
    out.push_back(c);
  }
  if (in_class) return std::unexpected(std::string("unterminated character class"));
  return out;
}

// Frees the compiled code when the last PatternRegex sharing it goes away.
struct PatternRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::expected<PatternRegex, std::string> PatternRegex::compile(std::string_view ecmascript, bool ignore_case) {
  auto translated = translate_ecmascript_regex(ecmascript);
  if (!translated) return std::unexpected(translated.error());
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Nothing anchors the match apart from the pattern itself; DOLLAR_ENDONLY stops '$' from also
  // matching before a final newline.
  std::uint32_t options = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY;
  if (ignore_case) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(), options,
                                   &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  auto holder = std::make_shared<Code>();
  holder->code = code;
  PatternRegex regex;
  regex.code_ = std::move(holder);
  return regex;
}

// Runs unanchored from offset 0; a whole-subject match depends on the pattern's own ^ and $. On a
// successful match the vector has one entry per capture group.
std::optional<std::vector<std::optional<std::string>>> PatternRegex::match(std::string_view subject) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                             nullptr);
  if (rc < 0) {
    pcre2_match_data_free(data);
    return std::nullopt;
  }
  std::uint32_t count = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  std::vector<std::optional<std::string>> groups;
  groups.reserve(count);
  for (std::uint32_t i = 1; i <= count; ++i) {
    // Groups past rc, or groups that did not take part in the match, become nullopt rather than an
    // empty string.
    if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET)
      groups.emplace_back(std::nullopt);
    else
      groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
  }
  pcre2_match_data_free(data);
  return groups;
}

// Match data for a single pair of offsets is enough because only success is reported.
bool PatternRegex::matches(std::string_view subject) const {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (!data) return false;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                             nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

}  // namespace korvo::whatwg::detail
