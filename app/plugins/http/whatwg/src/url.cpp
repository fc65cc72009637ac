/*
 * Implements the URL record's parse entry points, serialization and component getters. Url::parse
 * runs the basic parser on a fresh record and yields nullopt when it fails. href, origin and the
 * getters then rebuild text from the fields the parser filled: scheme, credentials, host kind and
 * host, port, path segments, query and fragment.
 */
#include "whatwg/url.h"

#include "url_parser.h"

namespace korvo::whatwg {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  if (!detail::UrlParser::basic_parse(input, base, url)) return std::nullopt;
  return url;
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed first, and an unparsable base makes the whole parse fail.
  auto parsed_base = parse(base);
  if (!parsed_base) return std::nullopt;
  return parse(input, &*parsed_base);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    out += "//";
    // The userinfo part and its '@' appear only when a username or password is non-empty; a
    // password alone still produces ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // For blob, the path text is itself parsed as a URL. Only an http or https inner URL lends its
    // origin; everything else is "null".
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // file is a special scheme but is not listed here, so its origin falls through to "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_kind_ == HostKind::none ? std::string() : host_; }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  // An opaque path is stored as a single string in path_[0], not as a list of segments.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

// An empty query and an absent query both give "", and the same holds for hash.
std::string Url::search() const { return (!query_ || query_->empty()) ? std::string() : "?" + *query_; }

std::string Url::hash() const { return (!fragment_ || fragment_->empty()) ? std::string() : "#" + *fragment_; }

}  // namespace korvo::whatwg
