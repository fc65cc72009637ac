#pragma once
// The daemon's one entry point to the kill switch: turns the manager's view of the tunnel into
// pf rules under the daemon's anchor, switches them on, rewrites them, switches them off.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "killswitch/config.h"
#include "tunnel/killswitch/platform_killswitch.h"

namespace korvo::daemon {

inline constexpr const char* kKillSwitchAnchorName = "korvo_vpn_killswitch";

struct KillSwitchParams {
  std::optional<std::string> tunnel_ipv4;  // an address, or an address with a prefix length
  std::optional<std::string> tunnel_ipv6;
  std::optional<std::string> endpoint;     // normally "address:port"
  std::uint16_t port = 51820;              // used when `endpoint` carries none
  std::vector<std::string> dns_servers;
  bool allow_lan = false;                  // logged only; no rule depends on it
};

// "None" or "Some(\"text\")"; a list as ["a", "b"].
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_list(const std::vector<std::string>& v);

class KillSwitch {
 public:
  explicit KillSwitch(PlatformKillSwitchFactory factory,
                      std::string anchor_name = kKillSwitchAnchorName);
  // Leaves pf and the anchor as they are: the kill switch outlives the daemon's exit.
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  std::expected<void, std::string> enable(const KillSwitchParams& params);
  std::expected<void, std::string> update_rules(const KillSwitchParams& params);
  std::expected<void, std::string> disable();
  bool is_enabled();
  // Whether a platform instance is held (pf is not asked).
  bool holds_instance();

  // The interface of the running tunnel, or none. Every rule set written from now on passes
  // the tunnel's addresses and DNS servers on that interface only, or nowhere without one; while
  // an instance is held, the rules in force are reloaded with it at once (the parameters of the
  // last enable or update). Serialised with every other operation of the kill switch, so an
  // operation that comes later never finds the rules of an earlier interface, and a kill switch
  // switched off stays off. Reload failures are logged here and returned.
  std::expected<void, std::string> set_tunnel_interface(std::optional<std::string> name);
  std::optional<std::string> tunnel_interface();

  const std::string& anchor_name() const { return anchor_name_; }

 private:
  PlatformKillSwitchFactory factory_;
  std::string anchor_name_;
  std::mutex inner_mutex_;  // guards the three below
  std::unique_ptr<PlatformKillSwitch> inner_;
  std::optional<std::string> tunnel_interface_;
  std::optional<KillSwitchParams> params_;  // of the rules in force while `inner_` is held
};

// The rule configuration for `params`: the provider's two resolvers and DHCP on every
// interface, the UDP endpoint, and on `tunnel_interface` only the tunnel addresses (as host
// addresses) and the DNS servers, so that nothing of theirs leaves by another interface while
// the tunnel's routes are missing or the tunnel is gone; without an interface they pass nowhere.
// `log_prefix` names the operation in the log lines ("enable" or "update_rules"); null: no lines.
killswitch::Config build_killswitch_config(const KillSwitchParams& params,
                                           const std::optional<std::string>& tunnel_interface,
                                           const char* log_prefix);

}  // namespace korvo::daemon
