#include "http_bridge/client_config.h"

#include <functional>

#include "shell/arguments.h"

namespace korvo::http_bridge {
namespace {

using shell::Json;
using Result = std::expected<void, std::string>;

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + shell::describe_unexpected(v) + ", expected " + std::string(expected);
}

struct Field {
  std::string_view name;
  bool required;
  std::function<Result(const Json&)> read;
};

// Reads a record in either of its two forms, calling each field's reader in input order.
Result read_struct(const Json& v, std::string_view struct_name, std::vector<Field> fields) {
  const std::string expecting = "struct " + std::string(struct_name);
  if (v.is_array()) {
    const auto& items = v.get_ref<const Json::array_t&>();
    if (items.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected " + expecting +
                             " with " + std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto r = fields[i].read(items[i]); !r) return r;
    }
    return {};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
      seen[i] = true;
      if (auto r = fields[i].read(value); !r) return r;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

Result read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Result read_optional_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = read_string(v, s); !r) return r;
  out = std::move(s);
  return {};
}

Result read_optional_u64(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    return std::unexpected("invalid value: " + shell::describe_unexpected(v) + ", expected u64");
  }
  return std::unexpected(invalid_type(v, "u64"));
}

Result read_url(const Json& v, whatwg::Url& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string representing an URL"));
  auto url = whatwg::Url::parse(v.get_ref<const std::string&>());
  if (!url) return std::unexpected("invalid value: string, expected a valid URL");
  out = std::move(*url);
  return {};
}

Result read_headers(const Json& v, HeaderList& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  for (const Json& pair : v.get_ref<const Json::array_t&>()) {
    if (!pair.is_array()) return std::unexpected(invalid_type(pair, "a tuple of size 2"));
    const auto& items = pair.get_ref<const Json::array_t&>();
    if (items.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected a tuple of size 2");
    }
    std::string name, value;
    if (auto r = read_string(items[0], name); !r) return r;
    if (auto r = read_string(items[1], value); !r) return r;
    out.emplace_back(std::move(name), std::move(value));
  }
  return {};
}

Result read_data(const Json& v, std::optional<std::vector<std::uint8_t>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v.size());
  for (const Json& b : v.get_ref<const Json::array_t&>()) {
    // Values built in code may carry non-negative numbers as signed ones.
    if (b.is_number_integer() && b.get<std::int64_t>() >= 0 && b.get<std::int64_t>() <= 255) {
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    } else if (b.is_number_integer()) {
      return std::unexpected("invalid value: " + shell::describe_unexpected(b) + ", expected u8");
    } else {
      return std::unexpected(invalid_type(b, "u8"));
    }
  }
  out = std::move(bytes);
  return {};
}

Result read_basic_auth(const Json& v, std::optional<BasicAuth>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  BasicAuth auth;
  if (auto r = read_struct(v, "BasicAuth",
                           {{"username", true, [&](const Json& f) { return read_string(f, auth.username); }},
                            {"password", true, [&](const Json& f) { return read_string(f, auth.password); }}});
      !r) {
    return r;
  }
  out = std::move(auth);
  return {};
}

Result read_proxy_config(const Json& v, ProxyConfig& out) {
  return read_struct(v, "ProxyConfig",
                     {{"url", true, [&](const Json& f) { return read_string(f, out.url); }},
                      {"basicAuth", false, [&](const Json& f) { return read_basic_auth(f, out.basic_auth); }},
                      {"noProxy", false, [&](const Json& f) { return read_optional_string(f, out.no_proxy); }}});
}

Result read_url_or_config(const Json& v, std::optional<UrlOrConfig>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_string()) {
    out = UrlOrConfig(v.get<std::string>());
    return {};
  }
  ProxyConfig config;
  if (!read_proxy_config(v, config)) {
    return std::unexpected("data did not match any variant of untagged enum UrlOrConfig");
  }
  out = UrlOrConfig(std::move(config));
  return {};
}

Result read_proxy_into(const Json& v, Proxy& out) {
  return read_struct(v, "Proxy",
                     {{"all", false, [&](const Json& f) { return read_url_or_config(f, out.all); }},
                      {"http", false, [&](const Json& f) { return read_url_or_config(f, out.http); }},
                      {"https", false, [&](const Json& f) { return read_url_or_config(f, out.https); }}});
}

}  // namespace

std::expected<Proxy, std::string> read_proxy(const Json& value) {
  Proxy proxy;
  if (auto r = read_proxy_into(value, proxy); !r) return std::unexpected(r.error());
  return proxy;
}

std::expected<ClientConfig, std::string> read_client_config(const Json& value) {
  ClientConfig c;
  auto r = read_struct(
      value, "ClientConfig",
      {{"method", true, [&](const Json& f) { return read_string(f, c.method); }},
       {"url", true, [&](const Json& f) { return read_url(f, c.url); }},
       {"headers", true, [&](const Json& f) { return read_headers(f, c.headers); }},
       {"data", false, [&](const Json& f) { return read_data(f, c.data); }},
       {"connectTimeout", false, [&](const Json& f) { return read_optional_u64(f, c.connect_timeout); }},
       {"maxRedirections", false, [&](const Json& f) { return read_optional_u64(f, c.max_redirections); }},
       {"proxy", false, [&](const Json& f) -> Result {
          if (f.is_null()) {
            c.proxy.reset();
            return {};
          }
          Proxy p;
          if (auto pr = read_proxy_into(f, p); !pr) return pr;
          c.proxy = std::move(p);
          return {};
        }}});
  if (!r) return std::unexpected(r.error());
  return c;
}

}  // namespace korvo::http_bridge
