#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::whatwg {

namespace detail {
struct UrlParser;
}

// Kind of a URL's host as the host parser produced it.
enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

// A parsed URL record (WHATWG URL Standard). Immutable once parsed; getters
// return the same strings as the URL API's attributes.
class Url {
public:
  // Runs the basic URL parser. Returns nullopt on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; a base that fails to parse fails the whole parse.
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  std::string href() const;
  // ASCII serialization of the origin ("null" for an opaque origin).
  std::string origin() const;
  std::string protocol() const;  // scheme followed by ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when a port is set
  std::string hostname() const;  // IPv6 hosts in brackets
  std::string port() const;      // "" when no port
  std::string pathname() const;
  std::string search() const;    // "" or "?query"
  std::string hash() const;      // "" or "#fragment"

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  HostKind host_kind() const { return host_kind_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const Url&, const Url&) = default;

private:
  friend struct detail::UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;  // serialized host; meaningful unless host_kind_ == none
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element when the path is opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme, nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace korvo::whatwg
