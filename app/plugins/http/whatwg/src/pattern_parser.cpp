/*
 * Turns a URL-pattern string into a list of parts, and turns a part list back into an anchored
 * ECMAScript regular expression or a normalized pattern string. Tokenizer walks the input code
 * points once and emits tokens that always finish with an end token. PatternParser consumes those
 * tokens strictly in order. It collects literal text in a pending buffer, which it flushes through
 * the encoding callback as a fixed-text part before it adds any named, regexp or wildcard part.
 * Both generators rebuild the segment wildcard from the same options that the parser used to
 * classify parts.
 */
#include "pattern_parser.h"

#include <optional>

#include "pattern_regex.h"
#include "unicode.h"

namespace korvo::whatwg::detail {

namespace {

// Errors carry only a message string, so this just copies the text.
std::string type_error(std::string_view what) { return std::string(what); }

// index_ marks the start of the token being built and next_index_ is the read cursor. Each add()
// records index_ as the token's position and then jumps index_ to the given next position, which
// is how run() advances. For example, ":id(\\d+)" yields name "id" at 0, regexp "\\d+" at 3, and
// end at 8.
class Tokenizer {
public:
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  std::expected<std::vector<Token>, std::string> run() {
    while (index_ < input_.size()) {
      next_index_ = index_;
      // Reads one code point and moves next_index_ past it; branches that need more input read
      // further from there.
      const char32_t c = next();
      if (c == '*') {
        add_default(TokenType::asterisk);
      } else if (c == '+' || c == '?') {
        add_default(TokenType::other_modifier);
      } else if (c == '\\') {
        // A backslash as the last code point has nothing to escape; in lenient mode it becomes an
        // invalid_char token holding just the backslash.
        if (index_ == input_.size() - 1) {
          if (!error(next_index_, index_)) return std::unexpected(type_error("Invalid escape at end of pattern"));
          continue;
        }
        const auto escaped_index = next_index_;
        next();
        // The token value is the escaped code point alone, without the backslash, so "\\*" yields
        // escaped_char "*".
        add(TokenType::escaped_char, next_index_, escaped_index, next_index_ - escaped_index);
      } else if (c == '{') {
        add_default(TokenType::open);
      } else if (c == '}') {
        add_default(TokenType::close);
      } else if (c == ':') {
        // Greedy scan in which the first code point uses the start rules and later ones the
        // continuation rules. name_position stays at the first rejected code point, so that code
        // point is read again as the next token: ":id/" gives name "id", then character "/".
        auto name_position = next_index_;
        const auto name_start = name_position;
        while (name_position < input_.size()) {
          next_index_ = name_position;
          const char32_t cp = next();
          if (!is_valid_name_code_point(cp, name_position == name_start)) break;
          name_position = next_index_;
        }
        // A ':' with no valid name code point after it.
        if (name_position <= name_start) {
          if (!error(name_start, index_)) return std::unexpected(type_error("Missing parameter name"));
          continue;
        }
        add(TokenType::name, name_position, name_start, name_position - name_start);
      } else if (c == '(') {
        // regexp_token returns a message only for a fatal error; in lenient mode it has already
        // added an invalid_char token and returns nullopt.
        if (auto failed = regexp_token(); failed) return std::unexpected(*failed);
      } else {
        add_default(TokenType::character);
      }
    }
    // The end token has an empty value and sits at the input length; the parser needs it to finish
    // without error.
    add(TokenType::end, index_, index_, 0);
    return std::move(tokens_);
  }

private:
  char32_t next() { return input_[next_index_++]; }

  void add(TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
    tokens_.push_back({type, index_, std::u32string(input_.substr(value_position, value_length))});
    index_ = next_position;
  }
  void add_default(TokenType type) { add(type, next_index_, index_, next_index_ - index_); }

  // False when the policy makes the error fatal.
  bool error(std::size_t next_position, std::size_t value_position) {
    if (policy_ == TokenizePolicy::strict) return false;
    add(TokenType::invalid_char, next_position, value_position, next_position - value_position);
    return true;
  }

  // Scans from just after the '(' with depth counting open parentheses. Trace for "(a(?:b))":
  // start is 1; the inner '(' raises depth to 2; the two ')' bring it to 0 with position 8; the
  // length is 8 - 1 - 1 = 6, so the value is "a(?:b)".
  std::optional<std::string> regexp_token() {
    int depth = 1;
    auto position = next_index_;
    const auto start = position;
    bool failed = false;
    // Sets failed so the checks after the loop are skipped. error(start, index_) makes the lenient
    // invalid token just the '(' and resumes scanning right after it, so the group body is
    // tokenized again as ordinary tokens.
    auto fail = [&]() {
      failed = true;
      return error(start, index_);
    };
    while (position < input_.size()) {
      next_index_ = position;
      char32_t cp = next();
      if (cp > 0x7F) {
        if (!fail()) return type_error("Invalid non-ASCII character in regexp group");
        break;
      }
      if (position == start && cp == '?') {
        if (!fail()) return type_error("Regexp group must not start with '?'");
        break;
      }
      // An escape consumes the next code point, so an escaped ')' or '(' never changes depth. The
      // escaped code point must be ASCII too.
      if (cp == '\\') {
        if (position == input_.size() - 1) {
          if (!fail()) return type_error("Invalid escape at end of regexp group");
          break;
        }
        cp = next();
        if (cp > 0x7F) {
          if (!fail()) return type_error("Invalid non-ASCII character in regexp group");
          break;
        }
        position = next_index_;
        continue;
      }
      if (cp == ')') {
        --depth;
        if (depth == 0) {
          position = next_index_;
          break;
        }
      } else if (cp == '(') {
        ++depth;
        // Nested groups must be non-capturing: this peeks at the code point after '(' and then
        // restores next_index_ so that the '?' is scanned normally on the next pass, where it is
        // no longer at start.
        if (position == input_.size() - 1) {
          if (!fail()) return type_error("Unterminated regexp group");
          break;
        }
        const auto temporary = next_index_;
        cp = next();
        if (cp != '?') {
          if (!fail()) return type_error("Capturing groups are not allowed inside a regexp group");
          break;
        }
        next_index_ = temporary;
      }
      position = next_index_;
    }
    if (failed) return std::nullopt;
    // The input ended before the depth returned to zero.
    if (depth != 0) {
      if (!error(start, index_)) return type_error("Unbalanced regexp group");
      return std::nullopt;
    }
    // position is just past the closing ')', so subtracting start and one more leaves the body
    // length; "()" gives 0.
    const auto length = position - start - 1;
    if (length == 0) {
      if (!error(start, index_)) return type_error("Empty regexp group");
      return std::nullopt;
    }
    add(TokenType::regexp, position, start, length);
    return std::nullopt;
  }

  std::u32string_view input_;
  TokenizePolicy policy_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t next_index_ = 0;
};

std::u32string segment_wildcard_regexp(const PatternOptions& options);

// `input` with a backslash before each code point that is in `escaped`.
std::u32string backslash_escape(std::u32string_view input, std::u32string_view escaped) {
  std::u32string out;
  for (auto c : input) {
    if (escaped.find(c) != std::u32string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::u32string escape_regexp_string(std::u32string_view input) {
  return backslash_escape(input, U".+*?^${}()[]|/\\");
}

// A lazy run of one or more code points that are not delimiter code points; delimiter "/" gives
// "[^\\/]+?".
std::u32string segment_wildcard_regexp(const PatternOptions& options) {
  return U"[^" + escape_regexp_string(options.delimiter) + U"]+?";
}

const std::u32string kFullWildcard = U".*";

// none gives an empty string, so callers can always append the result.
std::u32string modifier_string(PartModifier m) {
  switch (m) {
    case PartModifier::optional: return U"?";
    case PartModifier::zero_or_more: return U"*";
    case PartModifier::one_or_more: return U"+";
    case PartModifier::none: break;
  }
  return U"";
}

// Holds options_ and encode_ by reference, so both must outlive the parser; parse_pattern_string
// builds and runs it within one expression. Token pointers returned by try_consume stay valid
// because tokens_ is never modified after construction.
class PatternParser {
public:
  PatternParser(std::vector<Token> tokens, const PatternOptions& options, const EncodingCallback& encode)
      : tokens_(std::move(tokens)), options_(options), encode_(encode),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each pass tries, in order: an optional character followed by a name and/or regexp or wildcard;
  // then plain or escaped text; then a braced group; otherwise the token must be end. For "/:id"
  // with prefix "/", the '/' becomes the part's prefix and no fixed text is produced.
  std::expected<std::vector<Part>, std::string> run() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::character);
      const Token* name_token = try_consume(TokenType::name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::u32string prefix;
        if (char_token) prefix = char_token->value;
        // Only a single character equal to the options prefix stays attached. For "/a:id", the '/'
        // already sits in pending and "a" joins it, so a fixed part "/a" precedes the named part,
        // which has an empty prefix.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Pending text must become a fixed part first so that parts_ keeps the pattern's order.
        if (auto r = flush_pending(); !r) return std::unexpected(r.error());
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, U"", modifier); !r) return std::unexpected(r.error());
        continue;
      }
      // A character that was consumed but not followed by a name or regexp is reused as literal
      // text rather than consumed again.
      const Token* fixed = char_token ? char_token : try_consume(TokenType::escaped_char);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // A group is prefix text, an optional name, an optional regexp or wildcard, suffix text and
      // '}'. For example, "{/:id}?" gives an optional part with prefix "/".
      if (try_consume(TokenType::open)) {
        const auto prefix = consume_text();
        const Token* inner_name = try_consume(TokenType::name);
        const Token* inner_regexp = try_consume_regexp_or_wildcard(inner_name);
        const auto suffix = consume_text();
        if (!try_consume(TokenType::close)) return std::unexpected(type_error("Missing closing '}'"));
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, inner_name, inner_regexp, suffix, modifier); !r) return std::unexpected(r.error());
        continue;
      }
      // Any other token, such as a stray '}' or a modifier that follows no part, reaches here and
      // fails unless it is end.
      if (auto r = flush_pending(); !r) return std::unexpected(r.error());
      if (!try_consume(TokenType::end)) return std::unexpected(type_error("Unexpected token in pattern"));
    }
    return std::move(parts_);
  }

private:
  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    if (auto t = try_consume(TokenType::other_modifier)) return t;
    return try_consume(TokenType::asterisk);
  }
  // After a name only a regexp may follow. A '*' is left for try_consume_modifier, so ":id*" is a
  // named segment wildcard with zero_or_more.
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = try_consume(TokenType::regexp);
    if (!name_token && !t) t = try_consume(TokenType::asterisk);
    return t;
  }
  // Escaped characters arrive without their backslash, so the text is plain literal.
  std::u32string consume_text() {
    std::u32string out;
    for (;;) {
      const Token* t = try_consume(TokenType::character);
      if (!t) t = try_consume(TokenType::escaped_char);
      if (!t) break;
      out += t->value;
    }
    return out;
  }

  // The callback works on UTF-8, so the value is converted out and back; the callback's error
  // message is passed through unchanged.
  std::expected<std::u32string, std::string> encode(std::u32string_view value) {
    auto r = encode_(utf8_encode(value));
    if (!r) return std::unexpected(r.error());
    return utf8_decode(*r);
  }

  // An empty buffer adds nothing, so no empty fixed-text parts appear between parts. The buffer is
  // cleared only after encoding succeeds.
  std::expected<void, std::string> flush_pending() {
    if (pending_.empty()) return {};
    auto encoded = encode(pending_);
    if (!encoded) return std::unexpected(encoded.error());
    pending_.clear();
    parts_.push_back({PartType::fixed_text, *encoded, PartModifier::none, U"", U"", U""});
    return {};
  }

  bool duplicate_name(std::u32string_view name) const {
    for (const auto& p : parts_)
      if (p.name == name) return true;
    return false;
  }

  std::expected<void, std::string> add_part(const std::u32string& prefix, const Token* name_token,
                                            const Token* regexp_or_wildcard, const std::u32string& suffix,
                                            const Token* modifier_token) {
    PartModifier modifier = PartModifier::none;
    if (modifier_token) {
      if (modifier_token->value == U"?")
        modifier = PartModifier::optional;
      else if (modifier_token->value == U"*")
        modifier = PartModifier::zero_or_more;
      else if (modifier_token->value == U"+")
        modifier = PartModifier::one_or_more;
    }
    // A text-only group with no modifier, such as "{abc}", just extends the pending text so it
    // merges with the surrounding literals.
    if (!name_token && !regexp_or_wildcard && modifier == PartModifier::none) {
      pending_ += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
    // A text-only group with a modifier, such as "{abc}?", becomes a fixed_text part carrying that
    // modifier; "{}?" adds nothing.
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return {};
      auto encoded = encode(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      parts_.push_back({PartType::fixed_text, *encoded, modifier, U"", U"", U""});
      return {};
    }
    std::u32string regexp_value;
    if (!regexp_or_wildcard)
      regexp_value = segment_wildcard_;
    else if (regexp_or_wildcard->type == TokenType::asterisk)
      regexp_value = kFullWildcard;
    else
      regexp_value = regexp_or_wildcard->value;
    PartType type = PartType::regexp;
    // A regexp whose text equals a wildcard form is classified as that wildcard, so "(.*)" and "*"
    // yield identical parts with empty values.
    if (regexp_value == segment_wildcard_) {
      type = PartType::segment_wildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcard) {
      type = PartType::full_wildcard;
      regexp_value.clear();
    }
    std::u32string name;
    if (name_token) {
      name = name_token->value;
    } else {
      // Unnamed parts are numbered from 0 in order of appearance, so "*" followed by "(\\d+)"
      // gives "0" and "1". Name tokens cannot start with an ASCII digit, so these numbers never
      // collide with custom names.
      std::string number = std::to_string(next_numeric_name_++);
      name.assign(number.begin(), number.end());
    }
    if (duplicate_name(name)) return std::unexpected(type_error("Duplicate group name"));
    auto encoded_prefix = encode(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    parts_.push_back({type, regexp_value, modifier, name, *encoded_prefix, *encoded_suffix});
    return {};
  }

  std::vector<Token> tokens_;
  const PatternOptions& options_;
  const EncodingCallback& encode_;
  std::u32string segment_wildcard_;
  std::vector<Part> parts_;
  std::u32string pending_;
  std::size_t index_ = 0;
  std::size_t next_numeric_name_ = 0;
};

}  // namespace

// ASCII is decided directly. Other code points are tested against Unicode property regexes
// compiled once as function-local statics; if a compile failed, every non-ASCII code point is
// rejected.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
    return !first && is_ascii_digit(c);
  }
  // Anchored with ^ and $ so that the single code point must match as a whole.
  static const auto start = PatternRegex::compile("^[\\p{L}\\p{Nl}\\u1885\\u1886\\u2118\\u212E\\u309B\\u309C]$", false);
  static const auto cont = PatternRegex::compile(
      "^[\\p{L}\\p{Nl}\\p{Mn}\\p{Mc}\\p{Nd}\\p{Pc}\\u1885\\u1886\\u2118\\u212E\\u309B\\u309C"
      "\\u00B7\\u0387\\u1369-\\u1371\\u19DA\\u200C\\u200D]$",
      false);
  std::string s;
  utf8_append(s, c);
  const auto& re = first ? start : cont;
  return re && re->matches(s);
}

std::expected<std::vector<Token>, std::string> tokenize(std::u32string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

// Uses the strict policy, so a malformed pattern yields an error instead of invalid_char tokens.
std::expected<std::vector<Part>, std::string> parse_pattern_string(std::u32string_view input,
                                                                  const PatternOptions& options,
                                                                  const EncodingCallback& encode) {
  auto tokens = tokenize(input, TokenizePolicy::strict);
  if (!tokens) return std::unexpected(tokens.error());
  return PatternParser(std::move(*tokens), options, encode).run();
}

// Builds "^...$" with one capturing group per non-fixed part. For a segment part with prefix "/",
// name "id", no modifier and delimiter "/", the result is "^(?:\\/([^\\/]+?))$".
GeneratedRegex generate_regular_expression(const std::vector<Part>& parts, const PatternOptions& options) {
  std::u32string result = U"^";
  GeneratedRegex out;
  const auto segment = segment_wildcard_regexp(options);
  for (const auto& part : parts) {
    if (part.type == PartType::fixed_text) {
      if (part.modifier == PartModifier::none)
        result += escape_regexp_string(part.value);
      else
        result += U"(?:" + escape_regexp_string(part.value) + U")" + modifier_string(part.modifier);
      continue;
    }
    // Names are pushed in the order their parts' groups open, which pairs them with the captures
    // in that order.
    out.names.push_back(utf8_encode(part.name));
    std::u32string regexp_value = part.value;
    if (part.type == PartType::segment_wildcard)
      regexp_value = segment;
    else if (part.type == PartType::full_wildcard)
      regexp_value = kFullWildcard;
    // none and optional apply directly to the group. For '*' and '+' the repetition is wrapped
    // inside the capture, so the whole run is captured once.
    const bool simple_modifier = part.modifier == PartModifier::none || part.modifier == PartModifier::optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (simple_modifier)
        result += U"(" + regexp_value + U")" + modifier_string(part.modifier);
      else
        result += U"((?:" + regexp_value + U")" + modifier_string(part.modifier) + U")";
      continue;
    }
    const auto prefix = escape_regexp_string(part.prefix);
    const auto suffix = escape_regexp_string(part.suffix);
    if (simple_modifier) {
      result += U"(?:" + prefix + U"(" + regexp_value + U")" + suffix + U")" + modifier_string(part.modifier);
      continue;
    }
    // A repeated part with a prefix or suffix captures a value followed by any number of
    // suffix+prefix+value runs. Prefix "/" with one_or_more gives
    // "(?:\\/((?:[^\\/]+?)(?:\\/(?:[^\\/]+?))*))", so "/a/b" captures "a/b"; zero_or_more appends
    // "?".
    result += U"(?:" + prefix + U"((?:" + regexp_value + U")(?:" + suffix + prefix + U"(?:" + regexp_value +
              U"))*)" + suffix + U")";
    if (part.modifier == PartModifier::zero_or_more) result += U"?";
  }
  result += U"$";
  out.source = utf8_encode(result);
  return out;
}

std::u32string escape_pattern_string(std::u32string_view input) { return backslash_escape(input, U"+*?:{}()\\"); }

// Writes parts back as pattern text that parses into the same parts, adding braces or escapes
// wherever plain concatenation would reparse differently.
std::string generate_pattern_string(const std::vector<Part>& parts, const PatternOptions& options) {
  std::u32string result;
  const auto segment = segment_wildcard_regexp(options);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::fixed_text) {
      if (part.modifier == PartModifier::none) {
        result += escape_pattern_string(part.value);
      } else {
        result += U"{" + escape_pattern_string(part.value) + U"}" + modifier_string(part.modifier);
      }
      continue;
    }
    // Numeric auto-names start with a digit and are never written out.
    const bool custom_name = !part.name.empty() && !is_ascii_digit(part.name[0]);
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A bare named segment wildcard could absorb what follows. Text starting with a name code
    // point would extend the name (":id" + "x" reads as ":idx"), and an unnamed regexp would
    // attach to it, so braces are needed.
    if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
        part.modifier == PartModifier::none && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::fixed_text)
        needs_grouping = !next->value.empty() && is_valid_name_code_point(next->value[0], false);
      else
        needs_grouping = !next->name.empty() && is_ascii_digit(next->name[0]);
    }
    // Text ending in the prefix code point followed by a prefixless part would reparse with that
    // code point as the part's prefix, so braces keep it separate.
    if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::fixed_text &&
        !previous->value.empty() && !options.prefix.empty() && previous->value.back() == options.prefix[0])
      needs_grouping = true;
    if (needs_grouping) result += U"{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += U":" + part.name;
    if (part.type == PartType::regexp) {
      result += U"(" + part.value + U")";
    } else if (part.type == PartType::segment_wildcard && !custom_name) {
      result += U"(" + segment + U")";
    } else if (part.type == PartType::full_wildcard) {
      // A bare "*" right after a part with no modifier would be read as that part's modifier, so
      // "(.*)" is written in that case instead.
      if (!custom_name && (!previous || previous->type == PartType::fixed_text ||
                           previous->modifier != PartModifier::none || needs_grouping || !part.prefix.empty()))
        result += U"*";
      else
        result += U"(" + kFullWildcard + U")";
    }
    // Inside braces, a suffix starting with a name code point is escaped so that it does not
    // extend the name.
    if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(part.suffix[0], false))
      result += U"\\";
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += U"}";
    result += modifier_string(part.modifier);
  }
  return utf8_encode(result);
}

}  // namespace korvo::whatwg::detail
