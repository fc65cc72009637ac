#include "whatwg/url_pattern.h"

namespace korvo::whatwg {

struct UrlPattern::Impl {
  std::string components[8];
  bool regexp_groups = false;
};

std::expected<UrlPattern, std::string> UrlPattern::create(const UrlPatternInput&, const std::optional<std::string>&,
                                                          UrlPatternOptions) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<UrlPattern, std::string> UrlPattern::create(const UrlPatternInput& input, UrlPatternOptions options) {
  return create(input, std::nullopt, options);
}
std::expected<UrlPatternInit, std::string> UrlPattern::parse_constructor_string(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<bool, std::string> UrlPattern::test(const UrlPatternInput&, const std::optional<std::string>&) const {
  return false;
}
std::expected<std::optional<UrlPatternResult>, std::string> UrlPattern::exec(const UrlPatternInput&,
                                                                             const std::optional<std::string>&) const {
  return std::nullopt;
}
bool UrlPattern::test(const Url&) const { return false; }
std::optional<UrlPatternResult> UrlPattern::exec(const Url&) const { return std::nullopt; }
const std::string& UrlPattern::protocol() const { return impl_->components[0]; }
const std::string& UrlPattern::username() const { return impl_->components[1]; }
const std::string& UrlPattern::password() const { return impl_->components[2]; }
const std::string& UrlPattern::hostname() const { return impl_->components[3]; }
const std::string& UrlPattern::port() const { return impl_->components[4]; }
const std::string& UrlPattern::pathname() const { return impl_->components[5]; }
const std::string& UrlPattern::search() const { return impl_->components[6]; }
const std::string& UrlPattern::hash() const { return impl_->components[7]; }
bool UrlPattern::has_regexp_groups() const { return impl_->regexp_groups; }

}  // namespace korvo::whatwg
