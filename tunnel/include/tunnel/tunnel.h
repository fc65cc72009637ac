#pragma once
// One userspace WireGuard tunnel on a utun interface: start, event loop, stop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/configuration.h"
#include "tunnel/context.h"
#include "tunnel/dns.h"
#include "tunnel/errors.h"
#include "tunnel/route.h"

namespace korvo::tunnel {

struct TunnelOptions {
  std::chrono::nanoseconds timer_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds handshake_refresh_after = std::chrono::seconds(120);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  std::size_t buffer_size = 65536;
  bool verbose_handshake = false;
};

enum class TunnelStatus { Stopped, Starting, Running, Stopping };

class UdpSocket;
class ShutdownSender;
class EventLoopTask;

struct WireGuardTunnelState {
  WireGuardConfig config;
  TunnelOptions options;
  TunnelStatus status = TunnelStatus::Stopped;
  std::unique_ptr<platform::TunDevice> device;
  std::unique_ptr<TunnelEngine> engine;
  std::unique_ptr<UdpSocket> udp_socket;
  std::optional<std::string> interface_name;
  std::unique_ptr<ShutdownSender> shutdown_sender;
  std::unique_ptr<EventLoopTask> event_loop_handle;
  std::unique_ptr<DnsManager> dns_manager;
  std::vector<RouteInfo> routes;
  std::vector<AllowedIp> configured_addresses;
  bool server_route_configured = false;
  // A stop has taken the event loop's handle and runs with the lock released at times.
  bool stop_in_progress = false;

  WireGuardTunnelState(WireGuardConfig c, TunnelOptions o);
  ~WireGuardTunnelState();
};

// The state record behind its read-write lock, shared by the tunnel object and its event loop.
struct TunnelShared {
  TunnelShared(TunnelContext c, WireGuardConfig config, TunnelOptions options);
  const TunnelContext ctx;  // declared first: it outlives the state (the DNS manager prints on drop)
  std::shared_mutex lock;
  std::condition_variable_any stop_ended;  // signalled when that stop has ended
  WireGuardTunnelState state;
};

// Called by start with the new device's interface name once the device exists, before the
// interface gets its first address (whatever must follow the tunnel's interface, such as
// firewall rules, is in place before any traffic can use it). It runs with the tunnel's lock
// held and must not call back into the tunnel.
using InterfaceHook = std::function<void(const std::string& interface_name)>;

class WireGuardTunnel {
 public:
  static std::expected<WireGuardTunnel, KorvoError> create(WireGuardConfig config, TunnelContext ctx);
  static std::expected<WireGuardTunnel, KorvoError> create_with_options(WireGuardConfig config,
                                                                        TunnelOptions options,
                                                                        TunnelContext ctx);
  static std::expected<void, KorvoError> validate_config(const WireGuardConfig& config);

  WireGuardTunnel(WireGuardTunnel&&) noexcept = default;
  WireGuardTunnel& operator=(WireGuardTunnel&&) = delete;
  WireGuardTunnel(const WireGuardTunnel&) = delete;
  // Never waits for the lock: aborts a running event loop when it can and restores nothing but
  // the DNS settings (through the state's last reference).
  ~WireGuardTunnel();

  // Blocking; the tunnel's lock orders concurrent starts and stops. Never throws: a failure of
  // any kind ends Stopped with the error.
  std::expected<void, KorvoError> start(const InterfaceHook& on_interface = {});
  // Always ends Stopped; failures are printed, never returned.
  std::expected<void, KorvoError> stop();

  static std::expected<void, KorvoError> force_delete_interface(const TunnelContext& ctx,
                                                                const std::string& interface_name);
  static bool interface_exists(const TunnelContext& ctx, const std::string& interface_name);

  // Snapshot readers (take the read lock).
  TunnelStatus status() const;
  std::optional<std::string> interface_name() const;
  std::vector<RouteInfo> routes() const;
  std::vector<AllowedIp> configured_addresses() const;
  bool server_route_configured() const;
  bool has_dns_manager() const;

  const std::shared_ptr<TunnelShared>& shared() const { return shared_; }

 private:
  explicit WireGuardTunnel(std::shared_ptr<TunnelShared> shared) : shared_(std::move(shared)) {}

  std::expected<void, KorvoError> start_steps(const InterfaceHook& on_interface);
  std::expected<void, KorvoError> perform_handshake();
  std::expected<void, KorvoError> perform_handshake_with_timeout_internal(std::chrono::nanoseconds limit);
  std::expected<void, KorvoError> start_event_loop();
  // Undoes what start recorded (DNS, routes, addresses, device, engine, socket, interface).
  void full_cleanup_after_failed_loop_start(std::unique_lock<std::shared_mutex>& lock);

  std::shared_ptr<TunnelShared> shared_;
};

}  // namespace korvo::tunnel
