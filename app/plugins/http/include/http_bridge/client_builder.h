#pragma once
// Settings of the HTTP client that one request gets: name resolver, connect time-out, redirect
// limit, proxies, the shared cookie store and the trust anchors. The client-builder hook sees and
// returns one of these.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ip.h"
#include "http_bridge/client_config.h"
#include "http_bridge/error.h"
#include "http_bridge/name_resolver.h"
#include "whatwg/url.h"

namespace korvo::http_bridge {

// In-memory cookie store (RFC 6265 rules) shared by every client of the plugin. Never written to
// disk. Internally synchronised.
class CookieStore {
 public:
  CookieStore();
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;
  void* share_handle() const { return share_; }  // the engine's shared-data handle

 private:
  static void lock(void*, int data, int, void* self);
  static void unlock(void*, int data, void* self);
  void* share_ = nullptr;
  std::array<std::mutex, 16> locks_;
};

enum class ProxyKind { All, Http, Https };

// One exclusion of a proxy's "noProxy" list.
struct NoProxyRule {
  std::variant<IpNetwork, IpAddress, std::string> target;  // string: domain name, "*" for all
  bool matches(std::string_view host) const;
};

struct ProxySpec {
  ProxyKind kind = ProxyKind::All;
  whatwg::Url url;
  std::optional<BasicAuth> basic_auth;
  std::vector<NoProxyRule> no_proxy;

  // True when this proxy carries requests to `url`.
  bool intercepts(const whatwg::Url& target) const;
};

struct ClientBuilder {
  // nullptr: the engine's own name resolution.
  std::shared_ptr<NameResolver> resolver;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // nullopt: follow at most 10 redirects; 0: return redirect responses unfollowed.
  std::optional<std::uint64_t> max_redirections;
  std::vector<ProxySpec> proxies;  // the first one that intercepts a URL is used
  std::shared_ptr<CookieStore> cookie_store;
  // PEM trust anchors replacing the system's CA store (tests); verification is always on.
  std::optional<std::string> trust_anchors_pem;
};

// Shared, thread-safe function applied to every new client builder.
using HttpClientHook = std::shared_ptr<const std::function<ClientBuilder(ClientBuilder)>>;

// Makes one proxy of `kind` from URL text (read as "http://" + text when it has no scheme) or from
// a configuration with credentials and an exclusion list.
std::expected<ProxySpec, Error> proxy_creator(const UrlOrConfig& value, ProxyKind kind);
// Adds the proxies in the order all, http, https; the first that cannot be made fails it.
std::expected<void, Error> attach_proxy(const Proxy& proxy, ClientBuilder& builder);

}  // namespace korvo::http_bridge
