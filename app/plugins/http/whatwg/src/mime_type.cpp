/*
 * Parses and serializes MIME types. parse trims HTTP whitespace and requires token-only type and
 * subtype around a '/', storing both lowercased. It then walks the ';'-separated parameters and
 * keeps the first occurrence of each lowercased name whose name and value are valid. Quoted values
 * may use backslash escapes, and text after the closing quote up to the next ';' is ignored.
 * serialize writes the essence and each parameter, quoting values that are empty or not all token
 * characters.
 */
#include "whatwg/data_url.h"

namespace korvo::whatwg {

namespace {

// HTTP whitespace has no form feed, unlike the ASCII whitespace used in data_url.cpp.
bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool is_token_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Allows tab, all of 0x20..0x7E including space, and every byte from 0x80 up.
bool is_quoted_string_token_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

bool all_token(std::string_view s) {
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim_trailing_whitespace(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

// Collects an HTTP quoted string with its value extracted; `pos` is on the
// opening quote.
std::string collect_quoted_value(std::string_view in, std::size_t& pos) {
  std::string value;
  ++pos;
  for (;;) {
    while (pos < in.size() && in[pos] != '"' && in[pos] != '\\') value.push_back(in[pos++]);
    if (pos >= in.size()) break;
    // The byte after a backslash is taken literally, so the quoted text a\"b yields a"b; a
    // backslash as the last byte is kept itself.
    const char quote_or_backslash = in[pos++];
    if (quote_or_backslash == '\\') {
      if (pos >= in.size()) {
        value.push_back('\\');
        break;
      }
      value.push_back(in[pos++]);
    } else {
      break;
    }
  }
  return value;
}

}  // namespace

std::optional<MimeType> MimeType::parse(std::string_view input) {
  while (!input.empty() && is_http_whitespace(input.front())) input.remove_prefix(1);
  input = trim_trailing_whitespace(input);
  std::size_t pos = 0;
  const auto slash = input.find('/');
  const auto type = input.substr(0, slash == std::string_view::npos ? input.size() : slash);
  // Fails with no '/' or with an empty or non-token type: "text" alone fails.
  if (type.empty() || !all_token(type) || slash == std::string_view::npos) return std::nullopt;
  pos = slash + 1;
  auto semicolon = input.find(';', pos);
  if (semicolon == std::string_view::npos) semicolon = input.size();
  // Trailing whitespace is trimmed from the subtype, so "text/html ;x=1" gives "html".
  const auto subtype = trim_trailing_whitespace(input.substr(pos, semicolon - pos));
  if (subtype.empty() || !all_token(subtype)) return std::nullopt;
  MimeType mime;
  mime.type_ = lower(type);
  mime.subtype_ = lower(subtype);
  pos = semicolon;
  while (pos < input.size()) {
    ++pos;  // the ';'
    while (pos < input.size() && is_http_whitespace(input[pos])) ++pos;
    const auto name_start = pos;
    while (pos < input.size() && input[pos] != ';' && input[pos] != '=') ++pos;
    const std::string name = lower(input.substr(name_start, pos - name_start));
    if (pos < input.size()) {
      // A name with no '=' before the next ';', as in ";foo;x=1", is skipped.
      if (input[pos] == ';') continue;
      ++pos;  // the '='
    }
    // "name=" at the very end sets nothing.
    if (pos >= input.size()) break;
    std::string value;
    if (input[pos] == '"') {
      // The scan after the quoted value drops any text between the closing quote and the next ';'.
      value = collect_quoted_value(input, pos);
      while (pos < input.size() && input[pos] != ';') ++pos;
    } else {
      const auto value_start = pos;
      while (pos < input.size() && input[pos] != ';') ++pos;
      // Unquoted values lose trailing whitespace only; leading whitespace was skipped before the
      // name.
      value = std::string(trim_trailing_whitespace(input.substr(value_start, pos - value_start)));
    }
    // An empty value, quoted or not, sets no parameter.
    if (value.empty()) continue;
    bool value_ok = true;
    for (char c : value) value_ok = value_ok && is_quoted_string_token_char(c);
    // The first occurrence wins: "charset=a;charset=b" keeps a.
    if (!name.empty() && all_token(name) && value_ok && !mime.parameter(name))
      mime.parameters_.emplace_back(name, std::move(value));
  }
  return mime;
}

// Linear search by exact match; stored names are lowercase, so callers must pass lowercase names.
std::optional<std::string> MimeType::parameter(std::string_view name) const {
  for (const auto& [n, v] : parameters_)
    if (n == name) return v;
  return std::nullopt;
}

std::string MimeType::serialize() const {
  std::string out = essence();
  for (const auto& [name, value] : parameters_) {
    out += ";" + name + "=";
    // Non-token values are quoted and escaped: a b becomes "a b", and an empty value becomes "".
    if (!value.empty() && all_token(value)) {
      out += value;
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace korvo::whatwg
