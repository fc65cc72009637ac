/*
 * Parses a URL with a state machine over decoded code points, writing straight into a Url record's
 * fields. basic_parse decodes the input and strips tabs and newlines; without a state override it
 * also trims controls and spaces from both ends. It then steps a pointer through the input and
 * switches on the current ParserState. States hand off to one another by setting state, often
 * stepping the pointer back one so the next state sees the same code point. A state override
 * starts in a chosen state and lets several states return early, which is how a single component
 * is parsed into an existing record. buffer gathers scheme, authority, host, port and query text,
 * and pbuf gathers the current encoded path segment.
 */
#include "url_parser.h"

#include "host.h"
#include "percent_encoding.h"
#include "unicode.h"

namespace korvo::whatwg::detail {

namespace {

// kEof stands for any position outside the input, including position -1 after a restart.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_windows_drive_letter(std::u32string_view s) {
  // "C|" counts as a drive letter here, while the normalized form below accepts only "C:".
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const auto c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// The comparison ignores case, so "%2E" and "%2e" both count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lowercase(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const auto l = ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

void UrlParser::set_username(Url& url, std::string_view value) {
  // The value is decoded and then re-encoded with the userinfo set, so non-ASCII text ends up
  // percent-encoded UTF-8.
  url.username_ = percent_encode(utf8_decode(value), EncodeSet::userinfo);
}
void UrlParser::set_password(Url& url, std::string_view value) {
  url.password_ = percent_encode(utf8_decode(value), EncodeSet::userinfo);
}

bool UrlParser::basic_parse(std::string_view raw_input, const Url* base, Url& url,
                            std::optional<ParserState> state_override) {
  std::u32string input = utf8_decode(raw_input);
  if (!state_override) {
    // Trims leading and trailing code points up to 0x20, which covers the C0 controls and space.
    std::size_t b = 0, e = input.size();
    while (b < e && input[b] <= 0x20) ++b;
    while (e > b && input[e - 1] <= 0x20) --e;
    input = input.substr(b, e - b);
  }
  // Tab, LF and CR are removed anywhere in the input, even with an override, so "ht\ntp:" parses
  // as "http:".
  std::erase_if(input, [](char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; });

  auto state = state_override.value_or(ParserState::scheme_start);
  std::u32string buffer;
  std::string pbuf;  // percent-encoded path segment or raw query text
  // at_sign_seen makes a later '@' fold the earlier text into the credentials. inside_brackets
  // stops a ':' inside an IPv6 literal from starting a port. password_token_seen makes only the
  // first ':' split the username from the password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());

  // A file URL whose only segment is a normalized drive letter keeps it, so ".." cannot climb
  // above "C:".
  auto shorten_path = [&url]() {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };
  auto special = [&url]() { return is_special_scheme(url.scheme_); };
  auto includes_credentials = [&url]() { return !url.username_.empty() || !url.password_.empty(); };
  // The base URL's host, or its whole authority: credentials, host and port.
  auto copy_base_host = [&url, base]() {
    url.host_kind_ = base->host_kind_;
    url.host_ = base->host_;
  };
  auto copy_base_authority = [&url, base, &copy_base_host]() {
    url.username_ = base->username_;
    url.password_ = base->password_;
    copy_base_host();
    url.port_ = base->port_;
  };
  // An empty query or fragment, to be filled by the state entered.
  auto begin_query = [&url, &state]() {
    url.query_ = "";
    state = ParserState::query;
  };
  auto begin_fragment = [&url, &state]() {
    url.fragment_ = "";
    state = ParserState::fragment;
  };

  // The loop runs one step past the last code point, with c equal to kEof, so each state can
  // finish its component. A state that steps back at the end drops pointer below n, and the next
  // state then sees the end as well.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = pointer < n && pointer >= 0 ? input[pointer] : kEof;
    // Gives the code points after the current one, and is empty at or past the last one.
    auto remaining = [&]() -> std::u32string_view {
      if (pointer + 1 >= n) return {};
      return std::u32string_view(input).substr(pointer + 1);
    };
    switch (state) {
      case ParserState::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = ParserState::scheme;
        } else if (!state_override) {
          state = ParserState::no_scheme;
          // Stepping back here cancels the loop's increment, so no_scheme reads the same code
          // point.
          --pointer;
        } else {
          return false;
        }
        break;

      case ParserState::scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          const std::string candidate = utf8_encode(buffer);
          if (state_override) {
            // With an override, a scheme change that is refused returns true and leaves the record
            // unchanged. This covers switching between special and non-special, moving to file
            // while credentials or a port exist, and leaving file while the host is empty.
            if (special() != is_special_scheme(candidate)) return true;
            if ((includes_credentials() || url.port_) && candidate == "file") return true;
            if (url.scheme_ == "file" && url.host_kind_ == HostKind::empty) return true;
          }
          url.scheme_ = candidate;
          if (state_override) {
            // Only with an override can the record already hold a port; a port equal to the new
            // scheme's default is dropped, for example 443 when the scheme becomes https.
            if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
            return true;
          }
          buffer.clear();
          if (url.scheme_ == "file") {
            state = ParserState::file;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = ParserState::special_relative_or_authority;
          } else if (special()) {
            state = ParserState::special_authority_slashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = ParserState::path_or_authority;
            ++pointer;
          } else {
            // Anything else, such as "mailto:a@b", gets an opaque path that starts as one empty
            // string.
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = ParserState::opaque_path;
          }
        } else if (!state_override) {
          buffer.clear();
          state = ParserState::no_scheme;
          // Setting -1 restarts the parse at the first code point once the loop increments, with
          // the scheme text thrown away.
          pointer = -1;
        } else {
          return false;
        }
        break;

      case ParserState::no_scheme:
        // A relative input against a base with an opaque path fails unless it is only a fragment,
        // which then replaces the base's fragment.
        if (!base || (base->opaque_path_ && c != '#')) return false;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          begin_fragment();
        } else if (base->scheme_ != "file") {
          state = ParserState::relative;
          --pointer;
        } else {
          state = ParserState::file;
          --pointer;
        }
        break;

      case ParserState::special_relative_or_authority:
        // "//" after a special scheme that matches the base's scheme still starts an authority;
        // anything else is resolved relative to the base.
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = ParserState::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = ParserState::relative;
          --pointer;
        }
        break;

      case ParserState::path_or_authority:
        if (c == '/') {
          state = ParserState::authority;
        } else {
          state = ParserState::path;
          --pointer;
        }
        break;

      case ParserState::relative:
        url.scheme_ = base->scheme_;
        // A backslash counts as a slash only for special schemes.
        if (c == '/' || (special() && c == '\\')) {
          state = ParserState::relative_slash;
        } else {
          copy_base_authority();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = ParserState::path;
            --pointer;
          }
        }
        break;

      case ParserState::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = ParserState::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = ParserState::authority;
        } else {
          copy_base_authority();
          state = ParserState::path;
          --pointer;
        }
        break;

      case ParserState::special_authority_slashes:
        state = ParserState::special_authority_ignore_slashes;
        // One '/' or none is accepted: the "//" is skipped when present, and otherwise the current
        // code point is read again as the authority.
        if (c == '/' && !remaining().empty() && remaining()[0] == '/')
          ++pointer;
        else
          --pointer;
        break;

      case ParserState::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = ParserState::authority;
          --pointer;
        }
        break;

      case ParserState::authority:
        if (c == '@') {
          // A second '@' means the earlier one was part of the credentials, so "%40" is put in
          // front of the buffered text before it is appended.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (auto cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url.password_ : url.username_, cp, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = ParserState::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case ParserState::host:
      case ParserState::hostname:
        // A file URL with an override takes its host through file_host, which turns "localhost"
        // into an empty host.
        if (state_override && url.scheme_ == "file") {
          --pointer;
          state = ParserState::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          // A hostname override may not include a port, so a ':' outside brackets fails.
          if (state_override == ParserState::hostname) return false;
          // The second argument is true for non-special schemes, whose host is parsed as opaque.
          auto host = parse_host(buffer, !special());
          if (!host) return false;
          url.host_kind_ = host->kind;
          url.host_ = std::move(host->serialized);
          buffer.clear();
          state = ParserState::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer;
          // A special scheme needs a non-empty host, and an override may not empty the host while
          // credentials or a port exist.
          if (special() && buffer.empty()) return false;
          if (state_override && buffer.empty() && (includes_credentials() || url.port_)) return false;
          if (buffer.empty()) {
            url.host_kind_ = HostKind::empty;
            url.host_.clear();
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            url.host_kind_ = host->kind;
            url.host_ = std::move(host->serialized);
          }
          buffer.clear();
          state = ParserState::path_start;
          // With an override, parsing stops after the host and the rest of the input is ignored.
          if (state_override) return true;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case ParserState::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || state_override) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (auto d : buffer) {
              // The limit is checked after every digit, so "65536" fails on its last digit, while
              // leading zeros such as "0080" give 80.
              port = port * 10 + (d - '0');
              if (port > 65535) return false;
            }
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
            if (state_override) return true;
          }
          // An override that reaches this point read no digits, such as "x80", and fails.
          if (state_override) return false;
          state = ParserState::path_start;
          --pointer;
        } else {
          // Any other code point inside the port, as in "h:8a", fails the parse.
          return false;
        }
        break;

      case ParserState::file:
        url.scheme_ = "file";
        // A file URL always starts with an empty host; the base or a later file_host may replace
        // it.
        url.host_kind_ = HostKind::empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = ParserState::file_slash;
        } else if (base && base->scheme_ == "file") {
          copy_base_host();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            // A relative input that starts with a drive letter replaces the base path entirely
            // instead of removing only its last segment.
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(pointer)))
              shorten_path();
            else
              url.path_.clear();
            state = ParserState::path;
            --pointer;
          }
        } else {
          state = ParserState::path;
          --pointer;
        }
        break;

      case ParserState::file_slash:
        if (c == '/' || c == '\\') {
          state = ParserState::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            copy_base_host();
            // A path-absolute input against a base on drive C: keeps the base's drive letter as
            // its first segment, unless the input names its own drive.
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(pointer)) &&
                !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = ParserState::path;
          --pointer;
        }
        break;

      case ParserState::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (!state_override && is_windows_drive_letter(buffer)) {
            pbuf = utf8_encode(buffer);
            buffer.clear();
            state = ParserState::path;
          } else if (buffer.empty()) {
            url.host_kind_ = HostKind::empty;
            url.host_.clear();
            if (state_override) return true;
            state = ParserState::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            // A host of "localhost" is stored as an empty host.
            if (host->kind == HostKind::domain && host->serialized == "localhost") {
              host->kind = HostKind::empty;
              host->serialized.clear();
            }
            url.host_kind_ = host->kind;
            url.host_ = std::move(host->serialized);
            if (state_override) return true;
            buffer.clear();
            state = ParserState::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case ParserState::path_start:
        if (special()) {
          state = ParserState::path;
          // For special schemes a leading '/' or '\' is consumed here; any other code point is
          // re-read as the start of the first segment.
          if (c != '/' && c != '\\') --pointer;
        } else if (!state_override && c == '?') {
          begin_query();
        } else if (!state_override && c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state = ParserState::path;
          if (c != '/') --pointer;
        } else if (state_override && url.host_kind_ == HostKind::none) {
          // With an override on a hostless URL and empty input, one empty segment is added, so the
          // path becomes "/".
          url.path_.emplace_back();
        }
        break;

      case ParserState::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." removes the last segment. When it ends the path, an empty segment keeps a
          // trailing slash, so "/a/b/.." gives [a, ""], which serializes as "/a/".
          if (is_double_dot(pbuf)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(pbuf) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(pbuf)) {
            // The first segment of a file path written as "C|" is normalized to "C:".
            if (url.scheme_ == "file" && url.path_.empty() && pbuf.size() == 2 &&
                is_ascii_alpha(static_cast<unsigned char>(pbuf[0])) && (pbuf[1] == ':' || pbuf[1] == '|'))
              pbuf[1] = ':';
            url.path_.push_back(pbuf);
          }
          pbuf.clear();
          if (c == '?') begin_query();
          if (c == '#') begin_fragment();
        } else {
          // Every other code point is percent-encoded with the path set into the pending segment.
          percent_encode_append(pbuf, c, EncodeSet::path);
        }
        break;

      case ParserState::opaque_path:
        if (c == '?' || c == '#') {
          // Spaces before a query or fragment would not survive a reparse.
          auto& p = url.path_[0];
          while (!p.empty() && p.back() == ' ') p.pop_back();
          if (c == '?')
            begin_query();
          else
            begin_fragment();
        } else if (c != kEof) {
          // An opaque path only has code points from the c0_control set encoded; other code points
          // are appended as they are.
          percent_encode_append(url.path_[0], c, EncodeSet::c0_control);
        }
        break;

      case ParserState::query:
        if ((!state_override && c == '#') || c == kEof) {
          // Special schemes use the special_query set; other schemes use the plain query set.
          const auto set = special() ? EncodeSet::special_query : EncodeSet::query;
          // An override may start here without a query present, so one is created before the
          // encoded text is appended.
          if (!url.query_) url.query_ = "";
          *url.query_ += percent_encode(buffer, set);
          buffer.clear();
          // The query is encoded in one pass at the end; a '#' then moves on to the fragment.
          if (c == '#') begin_fragment();
        } else if (c != kEof) {
          buffer.push_back(c);
        }
        break;

      case ParserState::fragment:
        if (c != kEof) {
          // Each code point is encoded and appended as it arrives, creating the fragment on first
          // use.
          if (!url.fragment_) url.fragment_ = "";
          percent_encode_append(*url.fragment_, c, EncodeSet::fragment);
        }
        break;
    }
    // Stops once the end position has been handled; states that stepped back have already lowered
    // pointer below n.
    if (pointer >= n) break;
  }
  return true;
}

}  // namespace korvo::whatwg::detail
