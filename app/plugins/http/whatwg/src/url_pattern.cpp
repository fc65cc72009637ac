/*
 * Builds and matches URL patterns made of eight components: protocol, username, password,
 * hostname, port, pathname, search and hash. UrlPattern::create gets an init record from a
 * constructor string, through the token-driven ConstructorStringParser, or from a dictionary. It
 * merges any base URL, fills absent components with "*", and compiles each component into its
 * canonical pattern text, group names and an optional regex. test and exec reduce their input to
 * eight strings, either by parsing a URL or by canonicalizing a dictionary through the URL parser
 * on scratch records, and check them against the components in order. The compiled components live
 * in a shared Impl.
 */
#include "whatwg/url_pattern.h"

#include <array>

#include "host.h"
#include "pattern_parser.h"
#include "pattern_regex.h"
#include "unicode.h"
#include "url_parser.h"

namespace korvo::whatwg {

using detail::ParserState;
using detail::UrlParser;

namespace {

using Result = std::expected<std::string, std::string>;

// A protocol pattern counts as special when it matches any of these six names; the answer drives
// the choice of hostname and pathname handling.
constexpr std::array<std::string_view, 6> kSpecialSchemes{"ftp", "file", "http", "https", "ws", "wss"};

// Text from a base URL is escaped so that characters with pattern meaning, such as '*' or ':',
// match literally.
std::string pattern_escape(std::string_view s) {
  return detail::utf8_encode(detail::escape_pattern_string(detail::utf8_decode(s)));
}

// --- Canonicalization through the URL parser, on a scratch URL record. ---

// The scheme states of the URL parser, without the checks that only guard
// changing the scheme of an existing URL.
Result canonicalize_protocol(std::string_view value) {
  // Empty input gives empty output, as in every canonicalize function here. Otherwise the first
  // character must be a letter and later ones letters, digits, '+', '-' or '.', so "Web+X" gives
  // "web+x" and "1ab" fails.
  if (value.empty()) return std::string();
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool ok = detail::is_ascii_alpha(c) ||
                    (i > 0 && (detail::is_ascii_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::unexpected("Invalid protocol '" + std::string(value) + "'");
    out.push_back(static_cast<char>(detail::ascii_lower(c)));
  }
  return out;
}

Result canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  // A scratch record is used only to reuse the parser's userinfo encoding.
  Url dummy;
  UrlParser::set_username(dummy, value);
  return dummy.username();
}

Result canonicalize_password(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  UrlParser::set_password(dummy, value);
  return dummy.password();
}

// A special scheme's host is a domain or an IP address; any other scheme's
// host is opaque.
Result canonicalize_hostname(std::string_view value, bool special) {
  if (value.empty()) return std::string();
  Url dummy;
  // Giving the scratch URL a special scheme makes the hostname parse as a domain or IP address;
  // with the empty scheme it parses as an opaque host. A ':' outside brackets fails because the
  // override is hostname.
  if (special) UrlParser::set_scheme(dummy, "https");
  if (!UrlParser::basic_parse(value, nullptr, dummy, ParserState::hostname))
    return std::unexpected("Invalid hostname '" + std::string(value) + "'");
  return dummy.hostname();
}

// Only hex digits, brackets and colons are allowed, and letters are lowercased, so "[::AB]" gives
// "[::ab]"; nothing else checks the address form.
Result canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!detail::is_ascii_hex_digit(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':')
      return std::unexpected("Invalid IPv6 hostname '" + std::string(value) + "'");
    out.push_back(static_cast<char>(detail::ascii_lower(static_cast<unsigned char>(c))));
  }
  return out;
}

Result canonicalize_port(std::string_view value, const std::optional<std::string>& protocol = std::nullopt) {
  if (value.empty()) return std::string();
  Url dummy;
  // With a protocol set, a default port is dropped, so "443" under https gives "". Without one,
  // every valid port is kept.
  if (protocol) UrlParser::set_scheme(dummy, *protocol);
  if (!UrlParser::basic_parse(value, nullptr, dummy, ParserState::port))
    return std::unexpected("Invalid port '" + std::string(value) + "'");
  return dummy.port();
}

Result canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // A relative value is prefixed with "/-" so it parses as an absolute path with a fixed first
  // segment, and the two added characters are cut off afterwards. For example, "a/./b" parses as
  // "/-a/./b", becomes "/-a/b", and is returned as "a/b".
  const std::string modified = (leading_slash ? std::string() : std::string("/-")) + std::string(value);
  Url dummy;
  if (!UrlParser::basic_parse(modified, nullptr, dummy, ParserState::path_start))
    return std::unexpected("Invalid pathname '" + std::string(value) + "'");
  std::string result = dummy.pathname();
  if (!leading_slash) result.erase(0, 2);
  return result;
}

Result canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  // The opaque_path state appends to path_[0], so that slot must exist before parsing.
  UrlParser::set_opaque_empty_path(dummy);
  if (!UrlParser::basic_parse(value, nullptr, dummy, ParserState::opaque_path))
    return std::unexpected("Invalid pathname '" + std::string(value) + "'");
  return dummy.pathname();
}

Result canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  // The query state appends to an existing query, so it is set to empty first; hash does the same
  // with the fragment.
  UrlParser::set_query(dummy, std::string());
  if (!UrlParser::basic_parse(value, nullptr, dummy, ParserState::query))
    return std::unexpected("Invalid search '" + std::string(value) + "'");
  return dummy.query().value_or("");
}

Result canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  UrlParser::set_fragment(dummy, std::string());
  if (!UrlParser::basic_parse(value, nullptr, dummy, ParserState::fragment))
    return std::unexpected("Invalid hash '" + std::string(value) + "'");
  return dummy.fragment().value_or("");
}

// --- Components. ---

struct Component {
  // The canonical pattern string returned by the UrlPattern getters.
  std::string pattern;
  std::optional<detail::PatternRegex> regex;  // unset: matches anything as group "0"
  // Group names in capture order; match_component pairs them with captures by position.
  std::vector<std::string> names;
  bool has_regexp_groups = false;
};

std::expected<Component, std::string> compile_component(std::string_view input, const detail::EncodingCallback& encode,
                                                        const detail::PatternOptions& options) {
  // The encode callback canonicalizes the fixed text inside the pattern, so literals compare
  // against canonical URL values.
  auto parts = detail::parse_pattern_string(detail::utf8_decode(input), options, encode);
  if (!parts) return std::unexpected(parts.error());
  Component component;
  auto generated = detail::generate_regular_expression(*parts, options);
  component.names = std::move(generated.names);
  component.pattern = detail::generate_pattern_string(*parts, options);
  for (const auto& part : *parts) component.has_regexp_groups |= part.type == detail::PartType::regexp;
  // A lone "*" with no modifier, prefix or suffix needs no regex, because it matches any value as
  // a single group.
  const bool match_all = parts->size() == 1 && (*parts)[0].type == detail::PartType::full_wildcard &&
                         (*parts)[0].modifier == detail::PartModifier::none && (*parts)[0].prefix.empty() &&
                         (*parts)[0].suffix.empty();
  if (!match_all) {
    auto regex = detail::PatternRegex::compile(generated.source, options.ignore_case);
    if (!regex) return std::unexpected("Invalid regular expression /" + generated.source + "/: " + regex.error());
    component.regex = std::move(*regex);
  }
  return component;
}

std::optional<UrlPatternComponentResult> match_component(const Component& c, std::string_view input) {
  UrlPatternComponentResult result;
  result.input = std::string(input);
  if (!c.regex) {
    // The whole input is the single group, named after the first name or "0" when there is none.
    result.groups.emplace_back(c.names.empty() ? "0" : c.names[0], std::string(input));
    return result;
  }
  auto groups = c.regex->match(input);
  if (!groups) return std::nullopt;
  // Names and captures are paired by position, stopping at whichever list is shorter.
  for (std::size_t i = 0; i < c.names.size() && i < groups->size(); ++i)
    result.groups.emplace_back(c.names[i], std::move((*groups)[i]));
  return result;
}

bool component_matches(const Component& c, std::string_view input) {
  // A component without a regex matches every input.
  return !c.regex || c.regex->matches(input);
}

// Tests each special scheme name against the compiled protocol, so "*" and "http{s}?" both count
// as special.
bool protocol_matches_special_scheme(const Component& protocol) {
  for (auto scheme : kSpecialSchemes)
    if (component_matches(protocol, scheme)) return true;
  return false;
}

// The third field is the case-insensitivity flag, which is off in all three presets.
const detail::PatternOptions kDefaultOptions{U"", U"", false};
const detail::PatternOptions kHostnameOptions{U".", U"", false};
const detail::PatternOptions kPathnameOptions{U"/", U"/", false};

// --- Processing a URLPatternInit. ---

enum class InitType { pattern, url };

std::string process_base_url_string(std::string_view input, InitType type) {
  // Only pattern input escapes base URL text; URL input takes it as it is.
  return type == InitType::pattern ? pattern_escape(input) : std::string(input);
}

// In a pattern, "\/" and "{/" also count as absolute because they still produce a leading slash.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

std::expected<UrlPatternInit, std::string> process_init(const UrlPatternInit& init, InitType type,
                                                        bool defaults_empty) {
  UrlPatternInit result;
  // When matching, every component starts as "", so a component the dictionary omits matches only
  // an empty pattern value.
  if (defaults_empty) {
    result.protocol = result.username = result.password = result.hostname = result.port = result.pathname =
        result.search = result.hash = std::string();
  }
  std::optional<Url> base;
  if (init.base_url) {
    base = Url::parse(*init.base_url);
    if (!base) return std::unexpected("Invalid base URL '" + *init.base_url + "'");
    // Each component is taken from the base only when it and every earlier component are absent
    // from init. So an init with only a pathname inherits protocol, hostname and port, but not
    // search or hash.
    if (!init.protocol) result.protocol = process_base_url_string(base->scheme(), type);
    // Username and password are inherited only for URL input, never for patterns.
    if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port && !init.username)
      result.username = process_base_url_string(base->username(), type);
    if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
        !init.password)
      result.password = process_base_url_string(base->password(), type);
    if (!init.protocol && !init.hostname) result.hostname = process_base_url_string(base->hostname(), type);
    if (!init.protocol && !init.hostname && !init.port) result.port = base->port();
    if (!init.protocol && !init.hostname && !init.port && !init.pathname)
      result.pathname = process_base_url_string(base->pathname(), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
      result.search = process_base_url_string(base->query().value_or(""), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash)
      result.hash = process_base_url_string(base->fragment().value_or(""), type);
  }
  const bool pattern = type == InitType::pattern;
  // A pattern keeps each component as written; a URL gets it canonicalized.
  auto set = [pattern](std::optional<std::string>& out, std::string value,
                       auto canonicalize) -> std::expected<void, std::string> {
    if (pattern) {
      out = std::move(value);
      return {};
    }
    auto r = canonicalize(value);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
  };
  std::expected<void, std::string> done;
  if (init.protocol) {
    std::string stripped = *init.protocol;
    if (stripped.ends_with(':')) stripped.pop_back();
    if (done = set(result.protocol, stripped, canonicalize_protocol); !done) return std::unexpected(done.error());
  }
  if (init.username) {
    if (done = set(result.username, *init.username, canonicalize_username); !done)
      return std::unexpected(done.error());
  }
  if (init.password) {
    if (done = set(result.password, *init.password, canonicalize_password); !done)
      return std::unexpected(done.error());
  }
  if (init.hostname) {
    // The hostname is canonicalized as a domain when the protocol is empty or special. It reads
    // result.protocol, so protocol must be handled first.
    done = set(result.hostname, *init.hostname, [&](std::string_view v) {
      const std::string protocol = result.protocol.value_or("");
      return canonicalize_hostname(v, protocol.empty() || is_special_scheme(protocol));
    });
    if (!done) return std::unexpected(done.error());
  }
  if (init.port) {
    // The port reads result.protocol so the scheme's default port can be dropped.
    done = set(result.port, *init.port, [&](std::string_view v) { return canonicalize_port(v, result.protocol); });
    if (!done) return std::unexpected(done.error());
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is resolved against the base's directory, so "c" with base path "/a/b"
    // becomes "/a/c"; a base path without a '/' leaves it as written.
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      const std::string base_path = process_base_url_string(base->pathname(), type);
      const auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    done = set(result.pathname, pathname, [&](std::string_view v) {
      const std::string protocol = result.protocol.value_or("");
      return (protocol.empty() || is_special_scheme(protocol)) ? canonicalize_pathname(v)
                                                               : canonicalize_opaque_pathname(v);
    });
    if (!done) return std::unexpected(done.error());
  }
  if (init.search) {
    std::string stripped = *init.search;
    if (stripped.starts_with('?')) stripped.erase(0, 1);
    if (done = set(result.search, stripped, canonicalize_search); !done) return std::unexpected(done.error());
  }
  if (init.hash) {
    std::string stripped = *init.hash;
    if (stripped.starts_with('#')) stripped.erase(0, 1);
    if (done = set(result.hash, stripped, canonicalize_hash); !done) return std::unexpected(done.error());
  }
  return result;
}

// --- The constructor string parser. ---

class ConstructorStringParser {
public:
  // States are visited in URL order; done ends the scan.
  enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

  ConstructorStringParser(std::u32string input, std::vector<detail::Token> tokens)
      : input_(std::move(input)), tokens_(std::move(tokens)) {}

  // Scans the tokens once, collecting component text between state changes. Each pass assumes a
  // step of one token, but change_state and rewind set increment_ to zero so the index lands
  // exactly where they put it.
  std::expected<UrlPatternInit, std::string> run() {
    using TT = detail::TokenType;
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TT::end) {
        // Reaching the end in init means no ':' was found. The parser rewinds to the start and
        // treats the whole input as a pathname, or as search or hash when it begins with '?' or
        // '#'.
        if (state_ == State::init) {
          rewind();
          if (is_hash_prefix())
            change_state(State::hash, 1);
          else if (is_search_prefix())
            change_state(State::search, 1);
          else
            change_state(State::pathname, 0);
          index_ += increment_;
          continue;
        }
        // Reaching the end in authority means no '@', '/', '?' or '#' followed, so the text is
        // re-read from its start as a hostname.
        if (state_ == State::authority) {
          rewind();
          state_ = State::hostname;
          index_ += increment_;
          continue;
        }
        change_state(State::done, 0);
        break;
      }
      // Tokens inside a {...} group are skipped, so delimiters there never change the component;
      // the closing token itself is still passed to the state switch.
      if (tokens_[index_].type == TT::open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TT::close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case State::init:
          // Any ':' outside a group means the input starts with a protocol, so the scan restarts
          // from the beginning in the protocol state.
          if (is_char(index_, U':')) {
            rewind();
            state_ = State::protocol;
          }
          break;
        case State::protocol:
          if (is_char(index_, U':')) {
            if (auto r = compute_special_scheme_flag(); !r) return std::unexpected(r.error());
            State next = State::pathname;
            std::size_t skip = 1;
            // "://" moves three tokens ahead into authority. A special scheme without the slashes
            // also goes to authority, and anything else goes straight to pathname.
            if (is_char(index_ + 1, U'/') && is_char(index_ + 2, U'/')) {
              next = State::authority;
              skip = 3;
            } else if (special_scheme_) {
              next = State::authority;
            }
            change_state(next, skip);
          }
          break;
        case State::authority:
          // An '@' shows that the authority has credentials, so it is re-read from its start as a
          // username.
          if (is_char(index_, U'@')) {
            rewind();
            state_ = State::username;
          } else if (is_char(index_, U'/') || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = State::hostname;
          }
          break;
        case State::username:
          if (is_char(index_, U':'))
            change_state(State::password, 1);
          else if (is_char(index_, U'@'))
            change_state(State::hostname, 1);
          break;
        case State::password:
          if (is_char(index_, U'@')) change_state(State::hostname, 1);
          break;
        case State::hostname:
          // ipv6_depth_ counts open brackets so that colons inside an IPv6 literal do not start
          // the port.
          if (is_char(index_, U'['))
            ++ipv6_depth_;
          else if (is_char(index_, U']'))
            --ipv6_depth_;
          else if (is_char(index_, U':') && ipv6_depth_ == 0)
            change_state(State::port, 1);
          else if (is_char(index_, U'/'))
            change_state(State::pathname, 0);
          else if (is_search_prefix())
            change_state(State::search, 1);
          else if (is_hash_prefix())
            change_state(State::hash, 1);
          break;
        case State::port:
          if (is_char(index_, U'/'))
            change_state(State::pathname, 0);
          else if (is_search_prefix())
            change_state(State::search, 1);
          else if (is_hash_prefix())
            change_state(State::hash, 1);
          break;
        case State::pathname:
          if (is_search_prefix())
            change_state(State::search, 1);
          else if (is_hash_prefix())
            change_state(State::hash, 1);
          break;
        case State::search:
          if (is_hash_prefix()) change_state(State::hash, 1);
          break;
        case State::hash:
        case State::done:
          break;
      }
      index_ += increment_;
    }
    // A pattern that names a hostname but no port gets an empty port, not the wildcard that create
    // would add.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

private:
  // Indexes past the end give the last token instead of reading out of range.
  const detail::Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  bool is_char(std::size_t i, char32_t value) const {
    const auto& t = safe_token(i);
    // Only single-code-point tokens of the character kinds count as that character; a '?' modifier
    // token is handled in is_search_prefix.
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == detail::TokenType::character || t.type == detail::TokenType::escaped_char ||
           t.type == detail::TokenType::invalid_char;
  }

  bool is_search_prefix() const {
    if (is_char(index_, U'?')) return true;
    // A '?' token of another kind counts as a search prefix only when it does not follow something
    // it could modify. So "/:id?" keeps '?' as a modifier, while "/a/?q" starts a search.
    if (tokens_[index_].value != U"?") return false;
    if (index_ == 0) return true;
    const auto type = safe_token(index_ - 1).type;
    using TT = detail::TokenType;
    return !(type == TT::name || type == TT::regexp || type == TT::close || type == TT::asterisk);
  }
  bool is_hash_prefix() const { return is_char(index_, U'#'); }

  void rewind() {
    // increment_ of zero makes the main loop resume from component_start_ itself.
    index_ = component_start_;
    increment_ = 0;
  }

  std::string component_string() const {
    // The component text runs from the start token's input position up to the current token's,
    // with positions counted in code points.
    const auto begin = safe_token(component_start_).index;
    const auto end = tokens_[index_].index;
    return detail::utf8_encode(std::u32string_view(input_).substr(begin, end - begin));
  }

  std::optional<std::string>* slot(State s) {
    switch (s) {
      case State::protocol: return &result_.protocol;
      case State::username: return &result_.username;
      case State::password: return &result_.password;
      case State::hostname: return &result_.hostname;
      case State::port: return &result_.port;
      case State::pathname: return &result_.pathname;
      case State::search: return &result_.search;
      case State::hash: return &result_.hash;
      default: return nullptr;
    }
  }

  void change_state(State next, std::size_t skip) {
    // The text of the state being left is stored first, and the states without a slot (init,
    // authority, done) store nothing.
    if (auto* s = slot(state_)) *s = component_string();
    if (state_ != State::init && next != State::done) {
      const bool before_host = state_ == State::protocol || state_ == State::authority ||
                               state_ == State::username || state_ == State::password;
      // Leaving the parts before the host for port or later with no hostname sets it to "". For
      // example, "data:x" gets an empty hostname.
      if (before_host &&
          (next == State::port || next == State::pathname || next == State::search || next == State::hash) &&
          !result_.hostname)
        result_.hostname = "";
      const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
      if (before_path && (next == State::search || next == State::hash) && !result_.pathname)
        result_.pathname = special_scheme_ ? "/" : "";
      if ((before_path || state_ == State::pathname) && next == State::hash && !result_.search) result_.search = "";
    }
    state_ = next;
    // skip moves past the delimiter tokens, and the next component starts right after them.
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  std::expected<void, std::string> compute_special_scheme_flag() {
    // The protocol text is compiled as a pattern only to learn whether it can match a special
    // scheme.
    auto protocol = compile_component(component_string(), canonicalize_protocol, kDefaultOptions);
    if (!protocol) return std::unexpected(protocol.error());
    special_scheme_ = protocol_matches_special_scheme(*protocol);
    return {};
  }

  std::u32string input_;
  std::vector<detail::Token> tokens_;
  UrlPatternInit result_;
  State state_ = State::init;
  std::size_t component_start_ = 0;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  std::size_t group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool special_scheme_ = false;
};

bool hostname_pattern_is_ipv6(std::string_view s) {
  // The first bracket may be escaped or opened inside a group, as in "\[" or "{[".
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

struct UrlPattern::Impl {
  std::array<Component, 8> components;  // protocol, username, password, hostname, port, pathname, search, hash
  bool regexp_groups = false;
};

std::expected<UrlPatternInit, std::string> UrlPattern::parse_constructor_string(std::string_view input) {
  auto cps = detail::utf8_decode(input);
  // Lenient tokenizing lets stray characters come through as invalid_char tokens that is_char
  // still accepts.
  auto tokens = detail::tokenize(cps, detail::TokenizePolicy::lenient);
  if (!tokens) return std::unexpected(tokens.error());
  return ConstructorStringParser(std::move(cps), std::move(*tokens)).run();
}

std::expected<UrlPattern, std::string> UrlPattern::create(const UrlPatternInput& input,
                                                          const std::optional<std::string>& base_url,
                                                          UrlPatternOptions options) {
  UrlPatternInit init;
  if (const auto* text = std::get_if<std::string>(&input)) {
    auto parsed = parse_constructor_string(*text);
    if (!parsed) return std::unexpected(parsed.error());
    init = std::move(*parsed);
    // A constructor string needs either its own protocol or a base URL to resolve against.
    if (!base_url && !init.protocol) return std::unexpected(std::string("Relative pattern without a base URL"));
    if (base_url) init.base_url = base_url;
  } else {
    // A dictionary carries its own baseURL field, so a separate base argument is an error.
    if (base_url) return std::unexpected(std::string("A base URL is not allowed with a dictionary input"));
    init = std::get<UrlPatternInit>(input);
  }
  auto processed = process_init(init, InitType::pattern, false);
  if (!processed) return std::unexpected(processed.error());
  auto& p = *processed;
  for (auto* field : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash})
    if (!*field) *field = "*";
  if (is_special_scheme(*p.protocol)) {
    // With a special protocol, a port equal to its default becomes "", so "https" with "443"
    // matches URLs that have no explicit port.
    if (auto port = default_port(*p.protocol); port && *p.port == std::to_string(*port)) p.port = "";
  }

  auto impl = std::make_shared<Impl>();
  auto& c = impl->components;
  // The caller's ignore_case reaches only pathname, search and hash; the other components always
  // compile with the fixed presets.
  detail::PatternOptions compile_options = kDefaultOptions;
  compile_options.ignore_case = options.ignore_case;

  auto compile = [](std::string_view value, const detail::EncodingCallback& encode,
                    const detail::PatternOptions& o, Component& out) -> std::expected<void, std::string> {
    auto component = compile_component(value, encode, o);
    if (!component) return std::unexpected(component.error());
    out = std::move(*component);
    return {};
  };
  std::expected<void, std::string> r;
  if (r = compile(*p.protocol, canonicalize_protocol, kDefaultOptions, c[0]); !r) return std::unexpected(r.error());
  if (r = compile(*p.username, canonicalize_username, kDefaultOptions, c[1]); !r) return std::unexpected(r.error());
  if (r = compile(*p.password, canonicalize_password, kDefaultOptions, c[2]); !r) return std::unexpected(r.error());
  // A bracketed hostname is canonicalized as an IPv6 literal, and every other hostname as a domain
  // or opaque host.
  if (hostname_pattern_is_ipv6(*p.hostname))
    r = compile(*p.hostname, canonicalize_ipv6_hostname, kHostnameOptions, c[3]);
  else
    // Hostnames of patterns that can match a special scheme are domains.
    r = compile(*p.hostname,
                [special = protocol_matches_special_scheme(c[0])](std::string_view v) {
                  return canonicalize_hostname(v, special);
                },
                kHostnameOptions, c[3]);
  if (!r) return std::unexpected(r.error());
  // The port is canonicalized without a protocol, so no default port is removed here; that was
  // already done on the raw text above.
  if (r = compile(*p.port, [](std::string_view v) { return canonicalize_port(v); }, kDefaultOptions, c[4]); !r)
    return std::unexpected(r.error());
  // Segment-aware pathname options are used only when the protocol can match a special scheme;
  // otherwise the pathname is handled as an opaque path.
  if (protocol_matches_special_scheme(c[0])) {
    detail::PatternOptions path_options = kPathnameOptions;
    path_options.ignore_case = options.ignore_case;
    r = compile(*p.pathname, canonicalize_pathname, path_options, c[5]);
  } else {
    r = compile(*p.pathname, canonicalize_opaque_pathname, compile_options, c[5]);
  }
  if (!r) return std::unexpected(r.error());
  if (r = compile(*p.search, canonicalize_search, compile_options, c[6]); !r) return std::unexpected(r.error());
  if (r = compile(*p.hash, canonicalize_hash, compile_options, c[7]); !r) return std::unexpected(r.error());
  // The pattern reports regexp groups when any of its eight components has one.
  for (const auto& component : c) impl->regexp_groups |= component.has_regexp_groups;
  return UrlPattern(std::move(impl));
}

std::expected<UrlPattern, std::string> UrlPattern::create(const UrlPatternInput& input, UrlPatternOptions options) {
  return create(input, std::nullopt, options);
}

namespace {

struct MatchInput {
  // The eight component strings, in the same order as Impl::components.
  std::array<std::string, 8> values;
  // The caller's inputs, echoed in an exec result, with a base URL string appended after the input
  // when one is given.
  std::vector<UrlPatternInput> inputs;
};

std::array<std::string, 8> url_values(const Url& url) {
  // Absent query or fragment both match as "".
  return {url.scheme(), url.username(), url.password(), url.hostname(), url.port(),
          url.pathname(), url.query().value_or(""), url.fragment().value_or("")};
}

// nullopt: no match; error: TypeError.
std::expected<std::optional<MatchInput>, std::string> prepare(const UrlPatternInput& input,
                                                             const std::optional<std::string>& base_url) {
  MatchInput m;
  m.inputs.push_back(input);
  if (const auto* init = std::get_if<UrlPatternInit>(&input)) {
    // A base URL with a dictionary is the only error; an invalid dictionary, base or URL just
    // means no match.
    if (base_url) return std::unexpected(std::string("A base URL is not allowed with a dictionary input"));
    auto applied = process_init(*init, InitType::url, true);
    if (!applied) return std::optional<MatchInput>();
    const auto& a = *applied;
    // Every field is set because process_init was asked to default them all to "".
    m.values = {*a.protocol, *a.username, *a.password, *a.hostname, *a.port, *a.pathname, *a.search, *a.hash};
    return std::optional<MatchInput>(std::move(m));
  }
  const auto& text = std::get<std::string>(input);
  std::optional<Url> base;
  if (base_url) {
    base = Url::parse(*base_url);
    if (!base) return std::optional<MatchInput>();
    m.inputs.emplace_back(*base_url);
  }
  auto url = Url::parse(text, base ? &*base : nullptr);
  if (!url) return std::optional<MatchInput>();
  m.values = url_values(*url);
  return std::optional<MatchInput>(std::move(m));
}

}  // namespace

// Matches the components in order and gives no result at the first component that fails.
static std::optional<UrlPatternResult> exec_values(const UrlPattern::Impl& impl, const std::array<std::string, 8>& v,
                                                   std::vector<UrlPatternInput> inputs) {
  UrlPatternResult result;
  result.inputs = std::move(inputs);
  UrlPatternComponentResult* outs[8] = {&result.protocol, &result.username, &result.password, &result.hostname,
                                        &result.port,     &result.pathname, &result.search,   &result.hash};
  for (std::size_t i = 0; i < 8; ++i) {
    auto r = match_component(impl.components[i], v[i]);
    if (!r) return std::nullopt;
    *outs[i] = std::move(*r);
  }
  return result;
}

// Stops at the first component that fails and builds no groups.
static bool test_values(const UrlPattern::Impl& impl, const std::array<std::string, 8>& v) {
  for (std::size_t i = 0; i < 8; ++i)
    if (!component_matches(impl.components[i], v[i])) return false;
  return true;
}

std::expected<bool, std::string> UrlPattern::test(const UrlPatternInput& input,
                                                  const std::optional<std::string>& base_url) const {
  auto prepared = prepare(input, base_url);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return false;
  return test_values(*impl_, (*prepared)->values);
}

std::expected<std::optional<UrlPatternResult>, std::string> UrlPattern::exec(
    const UrlPatternInput& input, const std::optional<std::string>& base_url) const {
  auto prepared = prepare(input, base_url);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return std::optional<UrlPatternResult>();
  return exec_values(*impl_, (*prepared)->values, std::move((*prepared)->inputs));
}

// A URL that is already parsed skips prepare and is matched directly.
bool UrlPattern::test(const Url& url) const { return test_values(*impl_, url_values(url)); }

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  // The URL's href is recorded as the single input.
  return exec_values(*impl_, url_values(url), {url.href()});
}

const std::string& UrlPattern::protocol() const { return impl_->components[0].pattern; }
const std::string& UrlPattern::username() const { return impl_->components[1].pattern; }
const std::string& UrlPattern::password() const { return impl_->components[2].pattern; }
const std::string& UrlPattern::hostname() const { return impl_->components[3].pattern; }
const std::string& UrlPattern::port() const { return impl_->components[4].pattern; }
const std::string& UrlPattern::pathname() const { return impl_->components[5].pattern; }
const std::string& UrlPattern::search() const { return impl_->components[6].pattern; }
const std::string& UrlPattern::hash() const { return impl_->components[7].pattern; }
bool UrlPattern::has_regexp_groups() const { return impl_->regexp_groups; }

}  // namespace korvo::whatwg
