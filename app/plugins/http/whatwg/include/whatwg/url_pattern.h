#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <expected>

#include "whatwg/url.h"

namespace korvo::whatwg {

// A URL pattern description (URLPatternInit): each component optional.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;

  friend bool operator==(const UrlPatternInit&, const UrlPatternInit&) = default;
};

// What the constructor, test() and exec() take: a URL or pattern string, or
// a component dictionary.
using UrlPatternInput = std::variant<std::string, UrlPatternInit>;

struct UrlPatternOptions {
  bool ignore_case = false;
};

// Matched input of one component and its groups in pattern order; a group
// that did not participate in the match has no value.
struct UrlPatternComponentResult {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  std::vector<UrlPatternInput> inputs;
  UrlPatternComponentResult protocol;
  UrlPatternComponentResult username;
  UrlPatternComponentResult password;
  UrlPatternComponentResult hostname;
  UrlPatternComponentResult port;
  UrlPatternComponentResult pathname;
  UrlPatternComponentResult search;
  UrlPatternComponentResult hash;
};

// A compiled URL pattern (WHATWG URL Pattern Standard). Each component's
// regular expression is compiled once; copies share the compiled code and
// matching is safe from any number of threads at once.
class UrlPattern {
public:
  // The URLPattern constructor. Errors carry a TypeError-like message.
  static std::expected<UrlPattern, std::string> create(const UrlPatternInput& input,
                                                       const std::optional<std::string>& base_url,
                                                       UrlPatternOptions options = {});
  static std::expected<UrlPattern, std::string> create(const UrlPatternInput& input,
                                                       UrlPatternOptions options = {});

  // "Parse a constructor string": splits pattern text into its components
  // without compiling them. Components the text does not give stay unset.
  static std::expected<UrlPatternInit, std::string> parse_constructor_string(std::string_view input);

  // test()/exec() as in the standard: an unparsable URL string is no match;
  // a dictionary input together with a base URL is an error.
  std::expected<bool, std::string> test(const UrlPatternInput& input,
                                        const std::optional<std::string>& base_url = std::nullopt) const;
  std::expected<std::optional<UrlPatternResult>, std::string> exec(
      const UrlPatternInput& input, const std::optional<std::string>& base_url = std::nullopt) const;

  // Fast paths for an already parsed URL.
  bool test(const Url& url) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;

  // Normalized pattern strings of the components.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  bool has_regexp_groups() const;

  struct Impl;

private:
  explicit UrlPattern(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace korvo::whatwg
