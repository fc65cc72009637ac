/*
 * Adapts a SharedTunnelManager to the ManagerAccess interface handed to the handlers and the
 * signal thread. lock and try_lock_for each return a Session that holds the manager's lock for as
 * long as it lives. Calls made on one session therefore run as one critical section, and
 * destroying the session releases the lock. Each session method forwards to the locked manager and
 * turns a KorvoError into its text.
 */
#include "grpc/tunnel_manager_access.h"

namespace korvo::daemon::rpc {
namespace {

// Keeps a success value as it is and swaps a KorvoError for its to_string() text. The void case
// returns an empty success, since there is no value to move.
template <typename T>
std::expected<T, std::string> text_error(std::expected<T, KorvoError> r) {
  if (!r) return std::unexpected(r.error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

class Session final : public ManagerSession {
 public:
  // Takes an already acquired lock together with the manager it came from.
  Session(SharedTunnelManager::Locked locked, std::shared_ptr<SharedTunnelManager> owner)
      : owner_(std::move(owner)), locked_(std::move(locked)) {}

  std::expected<bool, std::string> toggle_vpn(bool enabled) override { return text_error(locked_->toggle_vpn(enabled)); }
  std::expected<void, std::string> remove_configuration() override { return text_error(locked_->remove_configuration()); }
  bool is_connected() override { return locked_->is_connected(); }
  std::expected<bool, std::string> set_configuration(ConfigurationData config) override {
    return text_error(locked_->set_configuration(std::move(config)));
  }
  std::optional<ConfigurationData> get_configuration() override { return locked_->get_configuration(); }
  OptionalConfig get_optional_configuration() override { return locked_->get_optional_configuration(); }
  std::expected<bool, std::string> set_optional_configuration(OptionalConfig config) override {
    return text_error(locked_->set_optional_configuration(std::move(config)));
  }
  std::expected<bool, std::string> update_configuration_key_ip(const std::string& private_key, const std::string& ipv4,
                                                               const std::string& ipv6) override {
    return text_error(locked_->update_configuration_key_ip(private_key, ipv4, ipv6));
  }
  TunnelState get_status() override { return locked_->get_status(); }
  std::optional<std::uint64_t> get_connection_duration() override { return locked_->get_connection_duration(); }
  std::expected<void, std::string> set_kill_switch(bool enabled) override {
    return text_error(locked_->set_kill_switch(enabled));
  }
  void set_auto_connect_on_restart(bool enabled) override { locked_->set_auto_connect_on_restart(enabled); }
  TunnelState get_initial_state() override { return locked_->get_initial_state(); }
  bool get_actual_killswitch_state() override { return locked_->get_actual_killswitch_state(); }
  std::expected<void, std::string> stop_tunnel_for_shutdown() override {
    auto r = locked_->stop_tunnel_for_shutdown();
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }

 private:
  // Members are destroyed in reverse declaration order, so locked_ is released first. Swapping
  // these two lines would drop the manager reference before its lock.
  std::shared_ptr<SharedTunnelManager> owner_;  // outlives the lock it holds
  SharedTunnelManager::Locked locked_;
};

class Access final : public ManagerAccess {
 public:
  explicit Access(std::shared_ptr<SharedTunnelManager> manager) : manager_(std::move(manager)) {}
  // Blocks until the lock is taken, and other callers wait until the returned session is
  // destroyed.
  std::unique_ptr<ManagerSession> lock() override { return std::make_unique<Session>(manager_->lock(), manager_); }
  std::unique_ptr<ManagerSession> try_lock_for(std::chrono::milliseconds limit) override {
    auto locked = manager_->try_lock_for(limit);
    // A timeout yields nullptr, which callers must check before use.
    if (!locked) return nullptr;
    return std::make_unique<Session>(std::move(locked), manager_);
  }

 private:
  std::shared_ptr<SharedTunnelManager> manager_;
};

}  // namespace

std::shared_ptr<ManagerAccess> tunnel_manager_access(std::shared_ptr<SharedTunnelManager> manager) {
  return std::make_shared<Access>(std::move(manager));
}

}  // namespace korvo::daemon::rpc
