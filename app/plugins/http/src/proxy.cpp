#include "http_bridge/client_builder.h"

#include <algorithm>

#include "text_util.h"

namespace korvo::http_bridge {
namespace {

std::vector<NoProxyRule> parse_no_proxy(std::string_view list) {
  std::vector<NoProxyRule> rules;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim_ows(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    if (auto net = IpNetwork::parse(item)) {
      rules.push_back({*net});
    } else if (auto addr = IpAddress::parse(unbracket(item))) {
      rules.push_back({*addr});
    } else {
      std::string_view domain = item;
      if (domain.starts_with('.')) domain.remove_prefix(1);
      rules.push_back({lower(domain)});
    }
  }
  return rules;
}

}  // namespace

bool NoProxyRule::matches(std::string_view host) const {
  host = unbracket(host);
  if (const auto* net = std::get_if<IpNetwork>(&target)) {
    auto addr = IpAddress::parse(host);
    return addr && net->contains(*addr);
  }
  if (const auto* ip = std::get_if<IpAddress>(&target)) {
    auto addr = IpAddress::parse(host);
    return addr && *addr == *ip;
  }
  const auto& domain = std::get<std::string>(target);
  if (domain == "*") return true;
  std::string h = lower(host);
  if (h == domain) return true;
  return h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.';
}

bool ProxySpec::intercepts(const whatwg::Url& target) const {
  if (kind == ProxyKind::Http && target.scheme() != "http") return false;
  if (kind == ProxyKind::Https && target.scheme() != "https") return false;
  const std::string host = target.hostname();
  return std::none_of(no_proxy.begin(), no_proxy.end(), [&](const NoProxyRule& r) { return r.matches(host); });
}

std::expected<ProxySpec, Error> proxy_creator(const UrlOrConfig& value, ProxyKind kind) {
  const std::string& text = std::holds_alternative<std::string>(value) ? std::get<std::string>(value)
                                                                        : std::get<ProxyConfig>(value).url;
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  auto url = whatwg::Url::parse(full);
  if (!url || url->hostname().empty()) return std::unexpected(Error::client("builder error: invalid proxy URL"));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(Error::client("builder error: unknown proxy scheme"));
  }
  ProxySpec spec{kind, std::move(*url), std::nullopt, {}};
  if (const auto* config = std::get_if<ProxyConfig>(&value)) {
    spec.basic_auth = config->basic_auth;
    if (config->no_proxy) spec.no_proxy = parse_no_proxy(*config->no_proxy);
  }
  return spec;
}

std::expected<void, Error> attach_proxy(const Proxy& proxy, ClientBuilder& builder) {
  const std::pair<const std::optional<UrlOrConfig>*, ProxyKind> order[] = {
      {&proxy.all, ProxyKind::All}, {&proxy.http, ProxyKind::Http}, {&proxy.https, ProxyKind::Https}};
  for (const auto& [value, kind] : order) {
    if (!value->has_value()) continue;
    auto spec = proxy_creator(**value, kind);
    if (!spec) return std::unexpected(spec.error());
    builder.proxies.push_back(std::move(*spec));
  }
  return {};
}

}  // namespace korvo::http_bridge
