#include "whatwg/url.h"

namespace korvo::whatwg {

std::optional<Url> Url::parse(std::string_view, const Url*) { return std::nullopt; }
std::optional<Url> Url::parse(std::string_view, std::string_view) { return std::nullopt; }
std::string Url::href() const { return {}; }
std::string Url::origin() const { return "null"; }
std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::host() const { return {}; }
std::string Url::hostname() const { return {}; }
std::string Url::port() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
bool Url::is_special() const { return is_special_scheme(scheme_); }
std::optional<std::uint16_t> default_port(std::string_view) { return std::nullopt; }
bool is_special_scheme(std::string_view) { return false; }

}  // namespace korvo::whatwg
