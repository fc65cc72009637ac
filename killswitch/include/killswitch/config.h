#pragma once
// What the kill switch lets through, and its pf rule text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "killswitch/error.h"

namespace korvo::killswitch {

class Pfctl;

// One address or network; the prefix is absent when the text had no "/".
struct NetworkAddr {
  IpAddress ip;
  std::optional<std::uint8_t> prefix;

  static std::expected<NetworkAddr, KillSwitchError> from_cidr(std::string_view text);
  std::string to_pf_rule() const;
  bool operator==(const NetworkAddr&) const = default;
};

enum class Protocol : std::uint8_t { Tcp = 0, Udp = 1, Both = 2 };

struct NetworkEndpoint {
  IpAddress ip;
  std::uint16_t port = 0;
  Protocol protocol = Protocol::Udp;

  static std::expected<NetworkEndpoint, KillSwitchError> from_str_with_protocol(
      std::string_view text, Protocol protocol);
  bool operator==(const NetworkEndpoint&) const = default;
};

struct Config {
  std::vector<NetworkAddr> allowed;
  // Passed only on `tunnel_interface`, their states bound to it: traffic from or to these never
  // leaves by another interface, whatever the routes say at the time. Without an interface
  // they pass nowhere.
  std::vector<NetworkAddr> tunnel_only;
  std::optional<std::string> tunnel_interface;
  std::vector<NetworkAddr> blocked;
  std::vector<NetworkEndpoint> endpoints;
  bool allow_loopback = true;
  bool allow_dns = false;
  bool allow_dhcp = false;

  bool operator==(const Config&) const = default;
};

// The whole rule set, sections in fixed order, each line ended by a line feed.
std::string generate_pf_rules(const Config& config);

// Creates or truncates the rules file (mode 0644, never through a symlink), writes the rule text
// and has pfctl syntax-check it while the file is still open.
std::expected<void, KillSwitchError> write_rules_file(const Config& config,
                                                      const std::string& path,
                                                      const Pfctl& pfctl);

}  // namespace korvo::killswitch
