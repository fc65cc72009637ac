#pragma once
// The tunnel manager as the RPC handlers and the shutdown see it: one lock, and the operations
// that run while it is held. Errors are the operations' display texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/records.h"

namespace korvo::daemon::rpc {

// The locked manager; the lock is released when the session is destroyed.
class ManagerSession {
 public:
  virtual ~ManagerSession() = default;
  virtual std::expected<bool, std::string> toggle_vpn(bool enabled) = 0;
  virtual std::expected<void, std::string> remove_configuration() = 0;
  virtual bool is_connected() = 0;
  virtual std::expected<bool, std::string> set_configuration(ConfigurationData config) = 0;
  virtual std::optional<ConfigurationData> get_configuration() = 0;
  virtual OptionalConfig get_optional_configuration() = 0;
  virtual std::expected<bool, std::string> set_optional_configuration(OptionalConfig config) = 0;
  virtual std::expected<bool, std::string> update_configuration_key_ip(const std::string& private_key,
                                                                       const std::string& ipv4,
                                                                       const std::string& ipv6) = 0;
  virtual TunnelState get_status() = 0;
  virtual std::optional<std::uint64_t> get_connection_duration() = 0;
  virtual std::expected<void, std::string> set_kill_switch(bool enabled) = 0;
  virtual void set_auto_connect_on_restart(bool enabled) = 0;
  virtual TunnelState get_initial_state() = 0;
  virtual bool get_actual_killswitch_state() = 0;
  // Stops the tunnel and keeps the connection marker, so the next start reconnects.
  virtual std::expected<void, std::string> stop_tunnel_for_shutdown() = 0;
};

class ManagerAccess {
 public:
  virtual ~ManagerAccess() = default;
  // Waits as long as it takes.
  virtual std::unique_ptr<ManagerSession> lock() = 0;
  // Null when the lock was not had within `limit`.
  virtual std::unique_ptr<ManagerSession> try_lock_for(std::chrono::milliseconds limit) = 0;
};

}  // namespace korvo::daemon::rpc
