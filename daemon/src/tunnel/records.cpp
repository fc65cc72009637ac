#include "tunnel/records.h"

#include <nlohmann/json.hpp>

namespace korvo::daemon {

namespace {

using Json = nlohmann::ordered_json;

std::expected<std::string, std::string> dump(const Json& j) {
  try {
    return j.dump();
  } catch (const Json::exception&) {
    return std::unexpected(std::string("string is not valid UTF-8"));
  }
}

// The stored value for one key: looked up by name in an object, by position in the array form.
class Fields {
 public:
  static std::expected<Fields, std::string> parse(std::string_view text,
                                                  std::vector<const char*> keys) {
    std::vector<std::string> top_keys;
    Json value;
    try {
      value = Json::parse(
          text.begin(), text.end(),
          [&](int depth, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::key && depth == 1) {
              top_keys.push_back(parsed.get<std::string>());
            }
            return true;
          });
    } catch (const Json::parse_error& e) {
      // The library's own message quotes the input; keep secrets out of the description.
      return std::unexpected("invalid JSON at byte " + std::to_string(e.byte));
    }
    if (value.is_object()) {
      for (std::size_t i = 0; i < top_keys.size(); ++i) {
        bool known = false;
        for (const char* k : keys) known = known || top_keys[i] == k;
        if (!known) continue;
        for (std::size_t j = 0; j < i; ++j) {
          if (top_keys[j] == top_keys[i]) {
            return std::unexpected("duplicate field `" + top_keys[i] + "`");
          }
        }
      }
    } else if (value.is_array()) {
      if (value.size() != keys.size()) {
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                               std::to_string(keys.size()) + " values");
      }
    } else {
      return std::unexpected(std::string("expected an object or an array"));
    }
    return Fields(std::move(value), std::move(keys));
  }

  // nullptr when the key is missing.
  const Json* at(std::size_t index) const {
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(keys_[index]);
    return it == value_.end() ? nullptr : &*it;
  }
  const char* key(std::size_t index) const { return keys_[index]; }

  std::expected<std::string, std::string> text(std::size_t i) const {
    const Json* v = at(i);
    if (v == nullptr) return std::unexpected(missing(i));
    if (!v->is_string()) return std::unexpected(invalid(i, "a string"));
    return v->get<std::string>();
  }

  std::expected<std::vector<std::string>, std::string> list(std::size_t i) const {
    const Json* v = at(i);
    if (v == nullptr) return std::unexpected(missing(i));
    if (!v->is_array()) return std::unexpected(invalid(i, "a sequence of strings"));
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return std::unexpected(invalid(i, "a sequence of strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  std::expected<bool, std::string> flag(std::size_t i) const {
    const Json* v = at(i);
    if (v == nullptr) return std::unexpected(missing(i));
    if (!v->is_boolean()) return std::unexpected(invalid(i, "a boolean"));
    return v->get<bool>();
  }

  // Missing and null both give none; otherwise an unsigned integer within `max`.
  std::expected<std::optional<std::uint64_t>, std::string> number(std::size_t i,
                                                                  std::uint64_t max) const {
    const Json* v = at(i);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    if (!v->is_number_unsigned()) return std::unexpected(invalid(i, "an unsigned integer"));
    const auto n = v->get<std::uint64_t>();
    if (n > max) return std::unexpected("value out of range for field `" + std::string(key(i)) + "`");
    return std::optional<std::uint64_t>{n};
  }

 private:
  Fields(Json value, std::vector<const char*> keys)
      : value_(std::move(value)), keys_(std::move(keys)) {}
  std::string missing(std::size_t i) const { return "missing field `" + std::string(key(i)) + "`"; }
  std::string invalid(std::size_t i, const char* expected) const {
    return "invalid type for field `" + std::string(key(i)) + "`, expected " + expected;
  }

  Json value_;
  std::vector<const char*> keys_;
};

template <typename T>
std::optional<T> narrow(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

}  // namespace

std::string ConfigurationData::safe_description() const {
  return "endpoint: " + endpoint + ", location: " + location_name +
         ", addresses_count: " + std::to_string(addresses.size()) +
         ", dns_count: " + std::to_string(dns.size());
}

std::expected<std::string, std::string> to_json(const ConfigurationData& c) {
  Json j = Json::object();
  j["endpoint"] = c.endpoint;
  j["addresses"] = c.addresses;
  j["public_key"] = c.public_key;
  j["private_key"] = c.private_key;
  j["dns"] = c.dns;
  j["location_name"] = c.location_name;
  j["location"] = c.location;
  return dump(j);
}

std::expected<std::string, std::string> to_json(const OptionalConfig& c) {
  auto number = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["dns"] = c.dns;
  j["listen_port"] = number(c.listen_port);
  j["persistent_keepalive"] = number(c.persistent_keepalive);
  j["mtu"] = number(c.mtu);
  j["endpoint_port"] = number(c.endpoint_port);
  j["allow_lan"] = c.allow_lan;
  return dump(j);
}

std::expected<std::string, std::string> to_json(const TunnelState& s) {
  Json j = Json::object();
  j["kill_switch_enabled"] = s.kill_switch_enabled;
  j["auto_connect_on_restart"] = s.auto_connect_on_restart;
  return dump(j);
}

std::expected<ConfigurationData, std::string> configuration_from_json(std::string_view text) {
  auto f = Fields::parse(text, {"endpoint", "addresses", "public_key", "private_key", "dns",
                                "location_name", "location"});
  if (!f) return std::unexpected(f.error());
  ConfigurationData c;
  auto endpoint = f->text(0);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto addresses = f->list(1);
  if (!addresses) return std::unexpected(addresses.error());
  auto public_key = f->text(2);
  if (!public_key) return std::unexpected(public_key.error());
  auto private_key = f->text(3);
  if (!private_key) return std::unexpected(private_key.error());
  auto dns = f->list(4);
  if (!dns) return std::unexpected(dns.error());
  auto location_name = f->text(5);
  if (!location_name) return std::unexpected(location_name.error());
  auto location = f->text(6);
  if (!location) return std::unexpected(location.error());
  c.endpoint = std::move(*endpoint);
  c.addresses = std::move(*addresses);
  c.public_key = std::move(*public_key);
  c.private_key = std::move(*private_key);
  c.dns = std::move(*dns);
  c.location_name = std::move(*location_name);
  c.location = std::move(*location);
  return c;
}

std::expected<OptionalConfig, std::string> optional_config_from_json(std::string_view text) {
  auto f = Fields::parse(text, {"dns", "listen_port", "persistent_keepalive", "mtu",
                                "endpoint_port", "allow_lan"});
  if (!f) return std::unexpected(f.error());
  auto dns = f->list(0);
  if (!dns) return std::unexpected(dns.error());
  auto listen_port = f->number(1, 0xffff);
  if (!listen_port) return std::unexpected(listen_port.error());
  auto keepalive = f->number(2, 0xffffffff);
  if (!keepalive) return std::unexpected(keepalive.error());
  auto mtu = f->number(3, 0xffff);
  if (!mtu) return std::unexpected(mtu.error());
  auto endpoint_port = f->number(4, 0xffff);
  if (!endpoint_port) return std::unexpected(endpoint_port.error());
  auto allow_lan = f->flag(5);
  if (!allow_lan) return std::unexpected(allow_lan.error());
  OptionalConfig c;
  c.dns = std::move(*dns);
  c.listen_port = narrow<std::uint16_t>(*listen_port);
  c.persistent_keepalive = narrow<std::uint32_t>(*keepalive);
  c.mtu = narrow<std::uint16_t>(*mtu);
  c.endpoint_port = narrow<std::uint16_t>(*endpoint_port);
  c.allow_lan = *allow_lan;
  return c;
}

std::expected<TunnelState, std::string> tunnel_state_from_json(std::string_view text) {
  auto f = Fields::parse(text, {"kill_switch_enabled", "auto_connect_on_restart"});
  if (!f) return std::unexpected(f.error());
  auto ks = f->flag(0);
  if (!ks) return std::unexpected(ks.error());
  auto ac = f->flag(1);
  if (!ac) return std::unexpected(ac.error());
  TunnelState s;
  s.kill_switch_enabled = *ks;
  s.auto_connect_on_restart = *ac;
  return s;
}

}  // namespace korvo::daemon
