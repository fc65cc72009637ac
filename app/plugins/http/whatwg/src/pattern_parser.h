/*
 * Declares the tokenizer, the pattern-string parser and the two generators that turn parts back
 * into text. Tokens and parts hold UTF-32 text, while generated output and the encoding callback
 * use UTF-8.
 */
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::whatwg::detail {

// Pattern strings are handled as code points so that indexes match the
// standard's algorithms; they are UTF-8 again at the edges.

enum class TokenType { open, close, regexp, name, character, escaped_char, other_modifier, asterisk, end, invalid_char };

// index is the code point offset where the token starts; value is the token text without syntax
// characters.
struct Token {
  TokenType type;
  std::size_t index;
  std::u32string value;
};

enum class TokenizePolicy { strict, lenient };

std::expected<std::vector<Token>, std::string> tokenize(std::u32string_view input, TokenizePolicy policy);

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class PartModifier { none, optional, zero_or_more, one_or_more };

// value holds fixed text or regexp source and is empty for wildcards; prefix and suffix are
// literal text around the group.
struct Part {
  PartType type;
  std::u32string value;
  PartModifier modifier;
  std::u32string name;
  std::u32string prefix;
  std::u32string suffix;
};

struct PatternOptions {
  std::u32string delimiter;
  std::u32string prefix;
  bool ignore_case = false;
};

using EncodingCallback = std::function<std::expected<std::string, std::string>(std::string_view)>;

std::expected<std::vector<Part>, std::string> parse_pattern_string(std::u32string_view input,
                                                                  const PatternOptions& options,
                                                                  const EncodingCallback& encode);

// names lists group names in the order their capturing groups appear in source.
struct GeneratedRegex {
  std::string source;  // ECMAScript syntax, UTF-8
  std::vector<std::string> names;
};

GeneratedRegex generate_regular_expression(const std::vector<Part>& parts, const PatternOptions& options);
std::string generate_pattern_string(const std::vector<Part>& parts, const PatternOptions& options);
std::u32string escape_pattern_string(std::u32string_view input);
bool is_valid_name_code_point(char32_t c, bool first);

}  // namespace korvo::whatwg::detail
