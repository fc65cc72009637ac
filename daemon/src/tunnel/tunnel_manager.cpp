#include "tunnel/tunnel_manager.h"

#include <thread>

#include "tunnel/manager_internal.h"

namespace korvo::daemon {

using manager_internal::log;
using manager_internal::own_error;

namespace {

using TaskResult = std::expected<void, KorvoError>;

// The tunnel task: marks the state connected, writes the marker and starts the tunnel. It
// never takes the manager's lock.
TaskResult run_tunnel_task(const std::shared_ptr<SharedTunnelState>& state,
                           const std::shared_ptr<ManagedTunnel>& tunnel,
                           ConnectionStateCache& marker, KillSwitch& killswitch,
                           const std::function<std::chrono::system_clock::time_point()>& now) {
  const auto started_at = now();
  {
    std::unique_lock lock(state->lock);
    state->value.is_connected = true;
    state->value.connected_at = started_at;
  }
  if (auto saved = marker.save_connected_state(); !saved) {
    log().warn("Failed to save connection state: {}", saved.error());
  }
  // The kill switch's rules name the interface before it has an address, so that nothing of the
  // tunnel's passes anywhere else, and nothing of it is blocked on it. The kill switch logs its
  // own failures.
  auto started = tunnel->start(
      [&killswitch](const std::string& name) { (void)killswitch.set_tunnel_interface(name); });
  if (started) return {};
  log().error("Tunnel failed during operation: {}", started.error().debug_string());
  // The interface went with the failed start.
  (void)killswitch.set_tunnel_interface(std::nullopt);
  std::unique_lock lock(state->lock);
  state->value.is_connected = false;
  state->value.connected_at.reset();
  if (state->value.kill_switch_enabled) {
    log().info("Tunnel failed but kill switch remains active to prevent leaks");
  }
  return std::unexpected(std::move(started.error()));
}

}  // namespace

TunnelManager::TunnelManager(TunnelManagerDeps deps)
    : deps_(std::move(deps)), state_(std::make_shared<SharedTunnelState>()) {}

TunnelManager::~TunnelManager() = default;

bool TunnelManager::start_pending() const {
  return tunnel_handle_ && tunnel_handle_->valid() &&
         tunnel_handle_->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool TunnelManager::connected_or_starting() const {
  {
    std::shared_lock lock(state_->lock);
    if (state_->value.is_connected) return true;
  }
  return start_pending();
}

std::expected<bool, KorvoError> TunnelManager::set_configuration(ConfigurationData config) {
  log().info("set_configuration called with {}", config.safe_description());
  // A start still on its way counts as a connection: it is stopped before anything is replaced.
  if (connected_or_starting()) {
    if (auto stopped = stop_tunnel_internal(true); !stopped) return std::unexpected(stopped.error());
  }
  if (auto built = build_tunnel_from_config(config); !built) return std::unexpected(built.error());
  if (auto saved = deps_.persistence->save_config(config); !saved) {
    log().warn("Failed to persist configuration: {}", saved.error());
  }
  if (auto started = start_tunnel(); !started) return std::unexpected(started.error());
  log().info("set_configuration succeeded");
  return true;
}

std::expected<void, KorvoError> TunnelManager::start_tunnel() {
  log().info("start_tunnel called");
  if (!current_config_) {
    log().error("start_tunnel failed: No configuration set");
    return std::unexpected(own_error("No configuration set"));
  }
  bool kill_switch_flag;
  {
    std::shared_lock lock(state_->lock);
    kill_switch_flag = state_->value.kill_switch_enabled;
  }
  if (kill_switch_flag && !deps_.killswitch->is_enabled()) {
    log().info("Kill switch is enabled, activating before tunnel start");
    if (auto enabled = enable_killswitch_fresh(); !enabled) {
      log().warn("Failed to enable kill switch before tunnel start: {}", enabled.error());
    }
  }
  if (!wireguard_tunnel_) {
    log().error("start_tunnel failed: No tunnel configured");
    return std::unexpected(own_error("No tunnel configured"));
  }
  // One start at a time: a second task would find the tunnel starting, fail and mark the
  // state disconnected while the first one brings the tunnel up.
  if (start_pending()) {
    log().info("start_tunnel: a start is already in progress");
    log().info("start_tunnel succeeded");
    return {};
  }
  // The handle is recorded before the task exists, so a stop always knows of the start.
  auto promise = std::make_shared<std::promise<TaskResult>>();
  tunnel_handle_ = promise->get_future();
  try {
    std::thread([promise, state = state_, tunnel = wireguard_tunnel_,
                 marker = deps_.connection_state, killswitch = deps_.killswitch, now = deps_.now] {
      try {
        promise->set_value(run_tunnel_task(state, tunnel, *marker, *killswitch, now));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    // The broken promise reaches the next stop as a failed wait.
  }
  log().info("start_tunnel succeeded");
  return {};
}

std::expected<bool, KorvoError> TunnelManager::stop_tunnel() { return stop_tunnel_internal(true); }

std::expected<void, KorvoError> TunnelManager::stop_and_await_task() {
  const bool pending = start_pending();
  if (auto stopped = wireguard_tunnel_->stop(); !stopped) {
    log().error("Failed to stop tunnel: {}", stopped.error().debug_string());
    return std::unexpected(stopped.error());
  }
  auto handle = std::move(tunnel_handle_);
  tunnel_handle_.reset();
  if (!handle || !handle->valid()) return {};
  std::optional<TaskResult> result;
  try {
    result = handle->get();
  } catch (const std::exception& e) {
    const std::string text = std::string("tunnel task failed: ") + e.what();
    log().error("Failed to await tunnel handle: {}", text);
    return std::unexpected(own_error(text));
  }
  if (!*result) {
    log().error("Tunnel handle returned error: {}", result->error().debug_string());
    // A start that was still under way when this stop came has been stopped by it; the stop
    // goes on. A start that had already failed is reported.
    if (!pending) return std::unexpected(result->error());
  } else if (pending) {
    // The start may have brought the tunnel up after the first stop found nothing to do.
    if (auto again = wireguard_tunnel_->stop(); !again) {
      log().error("Failed to stop tunnel: {}", again.error().debug_string());
      return std::unexpected(again.error());
    }
  }
  return {};
}

std::expected<bool, KorvoError> TunnelManager::stop_tunnel_for_shutdown() {
  return stop_tunnel_internal(false);
}

std::expected<bool, KorvoError> TunnelManager::stop_tunnel_internal(bool delete_connection_state) {
  log().info("stop_tunnel_internal called with delete_connection_state: {}", delete_connection_state);
  {
    std::shared_lock lock(state_->lock);
    if (state_->value.kill_switch_enabled) {
      log().info("Kill switch is enabled and will remain active after tunnel stop (blocks all traffic)");
    }
  }
  if (!wireguard_tunnel_) {
    log().info("stop_tunnel_internal succeeded (no tunnel to stop)");
    return false;
  }
  auto stopped = stop_and_await_task();
  // The tunnel is down, its interface gone: the kill switch's rules stop naming it (a later
  // tunnel may get the same name, or another program).
  (void)deps_.killswitch->set_tunnel_interface(std::nullopt);
  if (!stopped) return std::unexpected(stopped.error());
  std::unique_lock lock(state_->lock);
  state_->value.is_connected = false;
  state_->value.connected_at.reset();
  if (delete_connection_state) {
    log().info("Deleting connection state (user disconnect)");
    if (auto deleted = deps_.connection_state->delete_connected_state(); !deleted) {
      log().warn("Failed to delete connection state: {}", deleted.error());
    }
  } else {
    log().info("Preserving connection state for auto-reconnect after restart");
  }
  log().info("stop_tunnel_internal succeeded");
  return true;
}

}  // namespace korvo::daemon
