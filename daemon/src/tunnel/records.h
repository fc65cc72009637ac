#pragma once
// The tunnel manager's records and their one stored JSON form.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::daemon {

// The server configuration the client chose.
struct ConfigurationData {
  std::string endpoint;
  std::vector<std::string> addresses;
  std::string public_key;
  std::string private_key;  // secret: never logged
  std::vector<std::string> dns;
  std::string location_name;
  std::string location;

  // The one log rendering: no key, no address, no DNS server.
  std::string safe_description() const;
  bool operator==(const ConfigurationData&) const = default;
};

inline constexpr std::uint32_t kDefaultPersistentKeepalive = 25;
inline constexpr std::uint16_t kDefaultMtu = 1420;
inline constexpr std::uint16_t kDefaultEndpointPort = 51820;

struct OptionalConfig {
  std::vector<std::string> dns;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> persistent_keepalive = kDefaultPersistentKeepalive;
  std::optional<std::uint16_t> mtu = kDefaultMtu;
  std::optional<std::uint16_t> endpoint_port = kDefaultEndpointPort;
  bool allow_lan = false;
  bool operator==(const OptionalConfig&) const = default;
};

struct TunnelState {
  std::optional<std::chrono::system_clock::time_point> connected_at;  // never stored
  bool is_connected = false;                                          // never stored
  bool kill_switch_enabled = false;
  bool auto_connect_on_restart = false;
  bool operator==(const TunnelState&) const = default;
};

// Compact JSON in declared key order. Throws nothing; a string that is not UTF-8 gives an error.
std::expected<std::string, std::string> to_json(const ConfigurationData& c);
std::expected<std::string, std::string> to_json(const OptionalConfig& c);
std::expected<std::string, std::string> to_json(const TunnelState& s);

// Readers of the stored form: an object (unknown keys skipped, a known key twice refused) or an
// array of exactly the stored values in key order. Error descriptions never echo the input.
std::expected<ConfigurationData, std::string> configuration_from_json(std::string_view text);
std::expected<OptionalConfig, std::string> optional_config_from_json(std::string_view text);
std::expected<TunnelState, std::string> tunnel_state_from_json(std::string_view text);

// "Some(1420)" or "None", as the log lines render an optional number.
template <typename T>
std::string render_optional(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace korvo::daemon
