#pragma once
// The request description that web content hands to "fetch", and its reader. Each record is
// accepted as an object (unknown keys ignored, repeats refused) or as an array of all its values
// in declared order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http_bridge/headers.h"
#include "shell/json.h"
#include "whatwg/url.h"

namespace korvo::http_bridge {

struct BasicAuth {
  std::string username;
  std::string password;
};

struct ProxyConfig {
  std::string url;
  std::optional<BasicAuth> basic_auth;
  std::optional<std::string> no_proxy;
};

// A proxy given as URL text or as a full configuration.
using UrlOrConfig = std::variant<std::string, ProxyConfig>;

struct Proxy {
  std::optional<UrlOrConfig> all;
  std::optional<UrlOrConfig> http;
  std::optional<UrlOrConfig> https;
};

struct ClientConfig {
  std::string method;
  whatwg::Url url;
  HeaderList headers;  // as given: names and values unchecked
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::uint64_t> connect_timeout;
  std::optional<std::uint64_t> max_redirections;
  std::optional<Proxy> proxy;
};

// Reader messages never quote string values (they may hold credentials).
std::expected<ClientConfig, std::string> read_client_config(const shell::Json& value);
std::expected<Proxy, std::string> read_proxy(const shell::Json& value);

}  // namespace korvo::http_bridge
