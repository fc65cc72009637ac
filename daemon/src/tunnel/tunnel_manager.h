#pragma once
// The daemon's single owner of tunnel state: the configuration in force, the optional
// settings, the shared connection state, the kill switch and the tunnel object with the task
// that starts it. Every operation runs while the caller holds the manager's lock
// (SharedTunnelManager); only the tunnel task runs outside it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/ip.h"
#include "dns/dns_resolver.h"
#include "tunnel/connection_state.h"
#include "tunnel/errors.h"
#include "tunnel/killswitch/killswitch.h"
#include "tunnel/managed_tunnel.h"
#include "tunnel/persistence/config_persistence.h"
#include "tunnel/records.h"

namespace korvo::daemon {

// Where the server's host name is resolved: the provider's resolver, then the system's.
struct ResolverSettings {
  std::vector<IpAddress> provider_servers;  // the provider's IPv4 resolver
  std::string resolv_conf;                  // the system resolver configuration
  std::chrono::milliseconds lookup_timeout = kDnsLookupTimeout;         // the provider's resolver
  std::chrono::milliseconds system_lookup_timeout = kDnsLookupTimeout;  // then the system's

  // The provider's resolver setting and the platform's resolver configuration.
  static ResolverSettings defaults();
};

// `endpoint` (a host, or host:port) to one IPv4 address text.
std::expected<std::string, KorvoError> resolve_endpoint_to_ip(const std::string& endpoint,
                                                              std::uint16_t port,
                                                              const ResolverSettings& settings);

using EndpointResolver =
    std::function<std::expected<std::string, KorvoError>(const std::string& host, std::uint16_t port)>;
EndpointResolver endpoint_resolver(ResolverSettings settings);

struct TunnelManagerDeps {
  TunnelFactory tunnel_factory;
  std::shared_ptr<KillSwitch> killswitch;
  std::shared_ptr<ConfigPersistence> persistence;
  std::shared_ptr<ConnectionStateCache> connection_state;
  EndpointResolver resolve_endpoint;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The connection state record behind its read-write lock, shared with the tunnel task.
struct SharedTunnelState {
  std::shared_mutex lock;
  TunnelState value;
};

class TunnelManager {
 public:
  explicit TunnelManager(TunnelManagerDeps deps);
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Configure, start, stop.
  std::expected<bool, KorvoError> set_configuration(ConfigurationData config);
  std::expected<void, KorvoError> build_tunnel_from_config(ConfigurationData config);
  void set_current_config(std::optional<ConfigurationData> config);
  std::expected<void, KorvoError> start_tunnel();
  // True when a tunnel object was stopped, false when there was none.
  std::expected<bool, KorvoError> stop_tunnel();
  std::expected<bool, KorvoError> stop_tunnel_for_shutdown();
  std::expected<bool, KorvoError> stop_tunnel_internal(bool delete_connection_state);

  // Kill switch.
  std::expected<void, KorvoError> set_kill_switch(bool enabled);
  std::expected<void, std::string> enable_killswitch_internal();
  std::expected<void, std::string> auto_update_killswitch_rules();
  std::expected<void, std::string> reenable_killswitch_internal();
  // Switches the kill switch on, first releasing an instance left behind when pf was switched
  // off elsewhere.
  std::expected<void, std::string> enable_killswitch_fresh();
  bool get_actual_killswitch_state();

  // Behind the RPC methods.
  std::expected<bool, KorvoError> toggle_vpn(bool enabled);
  std::expected<void, KorvoError> remove_configuration();
  // Connected, or a start pending (see connected_or_starting).
  bool is_connected();
  const std::optional<ConfigurationData>& get_configuration();
  const OptionalConfig& get_optional_configuration();
  void set_optional_config(OptionalConfig config);
  std::expected<bool, KorvoError> set_optional_configuration(OptionalConfig config);
  std::expected<bool, KorvoError> update_configuration_key_ip(const std::string& private_key,
                                                              const std::string& ipv4,
                                                              const std::string& ipv6);
  TunnelState get_status();
  std::optional<std::uint64_t> get_connection_duration();
  void set_auto_connect_on_restart(bool enabled);
  TunnelState get_initial_state();

  // For the restore and the monitor.
  void replace_optional_config(OptionalConfig config) { optional_config_ = std::move(config); }
  const std::shared_ptr<SharedTunnelState>& state() const { return state_; }
  ConfigPersistence& persistence() { return *deps_.persistence; }
  ConnectionStateCache& connection_state() { return *deps_.connection_state; }
  KillSwitch& killswitch() { return *deps_.killswitch; }
  // The server endpoint the tunnel uses ("address:port"), present with a configuration.
  const std::optional<std::string>& resolved_endpoint() const { return resolved_endpoint_; }
  bool has_tunnel() const { return wireguard_tunnel_ != nullptr; }

 private:
  KillSwitchParams killswitch_params() const;
  bool start_pending() const;
  // The tunnel's stop, then the wait for a tunnel task and a second stop when that task was
  // still starting.
  std::expected<void, KorvoError> stop_and_await_task();
  // Connected, or a start on its way that has not marked the state yet: every stop decision
  // counts both, so a stop is never overtaken by a start.
  bool connected_or_starting() const;

  TunnelManagerDeps deps_;
  std::shared_ptr<ManagedTunnel> wireguard_tunnel_;
  std::optional<std::future<std::expected<void, KorvoError>>> tunnel_handle_;
  std::optional<ConfigurationData> current_config_;
  // The address and port the tunnel sends to, kept beside the client's endpoint text.
  std::optional<std::string> resolved_endpoint_;
  OptionalConfig optional_config_;
  std::shared_ptr<SharedTunnelState> state_;
};

// The process-wide manager behind its one lock. The daemon's entry creates one instance; every
// user locks it for the whole of its operation.
class SharedTunnelManager {
 public:
  explicit SharedTunnelManager(TunnelManagerDeps deps)
      : persistence_(deps.persistence), manager_(std::move(deps)) {}

  // The keychain records can be read before the lock is taken (the start-up restore does).
  ConfigPersistence& persistence() { return *persistence_; }

  class Locked {
   public:
    TunnelManager* operator->() const { return manager_; }
    TunnelManager& operator*() const { return *manager_; }
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    friend class SharedTunnelManager;
    Locked(std::unique_lock<std::timed_mutex> lock, TunnelManager* manager)
        : lock_(std::move(lock)), manager_(manager) {}
    std::unique_lock<std::timed_mutex> lock_;
    TunnelManager* manager_;
  };

  Locked lock() { return Locked(std::unique_lock(mutex_), &manager_); }
  // An empty Locked (false) when the lock was not had within `limit`.
  Locked try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_, limit);
    TunnelManager* manager = lock.owns_lock() ? &manager_ : nullptr;
    return Locked(std::move(lock), manager);
  }

 private:
  std::shared_ptr<ConfigPersistence> persistence_;
  std::timed_mutex mutex_;
  TunnelManager manager_;
};

}  // namespace korvo::daemon
