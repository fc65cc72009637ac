#include "http_bridge/scope.h"

namespace korvo::http_bridge {
namespace {

bool unset_or_empty(const std::optional<std::string>& component) {
  return !component.has_value() || component->empty();
}

}  // namespace

std::expected<whatwg::UrlPattern, std::string> parse_url_pattern(std::string_view text) {
  auto init = whatwg::UrlPattern::parse_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  // As the standard's string constructor does: with no base URL a pattern must name its
  // protocol. Otherwise every missing component would become "*" and "/api/*" would admit any
  // scheme on any host.
  if (!init->protocol) return std::unexpected(std::string("Relative pattern without a base URL"));
  // A pattern written without a path (or with just "/"), a query or a fragment admits any of
  // them, even where constructor-string parsing would pin them to "" or "/".
  if (unset_or_empty(init->search)) init->search = "*";
  if (unset_or_empty(init->hash)) init->hash = "*";
  if (unset_or_empty(init->pathname) || *init->pathname == "/") init->pathname = "*";
  return whatwg::UrlPattern::create(whatwg::UrlPatternInput(std::move(*init)));
}

std::expected<std::shared_ptr<const Entry>, std::string> read_entry(const shell::Json& raw) {
  constexpr const char* kNoVariant = "data did not match any variant of untagged enum EntryRaw";
  std::string text;
  if (raw.is_string()) {
    text = raw.get<std::string>();
  } else if (raw.is_object()) {
    const shell::Json* url = nullptr;
    for (const auto& [key, value] : raw.get_ref<const shell::Json::object_t&>()) {
      if (key != "url") continue;
      if (url != nullptr) return std::unexpected(kNoVariant);  // "url" given twice
      url = &value;
    }
    if (url == nullptr || !url->is_string()) return std::unexpected(kNoVariant);
    text = url->get<std::string>();
  } else {
    return std::unexpected(kNoVariant);
  }
  auto pattern = parse_url_pattern(text);
  if (!pattern) return std::unexpected("`" + text + "` is not a valid URL pattern: " + pattern.error());
  return std::make_shared<const Entry>(std::move(*pattern));
}

bool Scope::is_allowed(const whatwg::Url& url) const {
  for (const auto& entry : denied) {
    if (entry->pattern().test(url)) return false;
  }
  for (const auto& entry : allowed) {
    if (entry->pattern().test(url)) return true;
  }
  return false;
}

}  // namespace korvo::http_bridge
