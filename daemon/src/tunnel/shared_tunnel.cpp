#include "tunnel/shared_tunnel.h"

#include "logging/log.h"

namespace korvo::daemon {

namespace {

logging::Logger& log() {
  static const auto logger = logging::logger("korvovpn_service::tunnel::shared_tunnel");
  return *logger;
}

}  // namespace

void init_tunnel_manager_from_keychain(SharedTunnelManager& shared) {
  log().info("Initializing tunnel manager from keychain");
  auto loaded = shared.persistence().load_all();
  auto manager = shared.lock();
  manager->replace_optional_config(loaded.optional_config);
  auto& state = *manager->state();
  {
    std::unique_lock lock(state.lock);
    state.value.kill_switch_enabled = loaded.state.kill_switch_enabled;
    state.value.auto_connect_on_restart = loaded.state.auto_connect_on_restart;
  }

  if (loaded.state.kill_switch_enabled) {
    log().info("Kill switch was enabled - reactivating PF firewall rules");
    std::expected<void, std::string> enabled;
    if (manager->killswitch().is_enabled()) {
      // A restarted server in the same process finds its kill switch still on.
      log().info("Kill switch already active - keeping PF firewall rules");
    } else {
      enabled = manager->enable_killswitch_fresh();
    }
    if (enabled) {
      log().info("Kill switch PF rules reactivated successfully");
    } else {
      log().warn("Failed to re-enable kill switch after restart: {}", enabled.error());
      const bool actual = manager->get_actual_killswitch_state();
      log().info("Actual PF kill switch state after failed enable: {}", actual);
      std::unique_lock lock(state.lock);
      state.value.kill_switch_enabled = actual;
      if (auto saved = manager->persistence().save_state(state.value); saved) {
        log().info("Kill switch state synchronized to actual PF state: {}", actual);
      } else {
        log().warn("Failed to persist actual kill switch state: {}", saved.error());
      }
    }
  }

  if (!loaded.config) {
    log().info("No persisted configuration found");
    if (auto deleted = manager->connection_state().delete_connected_state(); !deleted) {
      log().warn("Failed to cleanup stale connection state: {}", deleted.error());
    }
  } else {
    log().info("Restoring configuration: {}", loaded.config->safe_description());
    const bool was = manager->connection_state().was_connected();
    bool autoconnect;
    {
      std::shared_lock lock(state.lock);
      autoconnect = state.value.auto_connect_on_restart;
    }
    if (was || autoconnect) {
      if (was) {
        log().info("VPN was connected before restart - auto-reconnecting");
      } else {
        log().info("Auto-connect setting enabled - starting VPN");
      }
      if (auto set = manager->set_configuration(*loaded.config); set) {
        log().info("VPN reconnected successfully");
      } else {
        log().warn("Failed to restore configuration and start tunnel: {}", set.error().debug_string());
        if (auto deleted = manager->connection_state().delete_connected_state(); !deleted) {
          log().warn("Failed to cleanup connection state after failed reconnect: {}", deleted.error());
        }
      }
    } else {
      log().info(
          "Auto-connect disabled and VPN was not previously connected - building tunnel without "
          "connecting");
      if (auto built = manager->build_tunnel_from_config(*loaded.config); !built) {
        log().warn("Failed to build tunnel from persisted config: {}", built.error().debug_string());
      }
    }
  }
  log().info("Tunnel manager initialization complete");
}

KillSwitchMonitor::KillSwitchMonitor(std::shared_ptr<SharedTunnelManager> manager,
                                     std::chrono::milliseconds period)
    : manager_(std::move(manager)), period_(period) {}

KillSwitchMonitor::~KillSwitchMonitor() { stop(); }

void KillSwitchMonitor::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    log().debug("Kill switch monitoring task already running");
    return;
  }
  stopping_ = false;
  log().info("Starting kill switch monitoring task (checks every {} seconds)",
             std::chrono::duration_cast<std::chrono::seconds>(period_).count());
  thread_ = std::thread([this] { run(); });
  log().info("Kill switch monitoring task started");
}

void KillSwitchMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void KillSwitchMonitor::run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    check_once();
    // Fixed schedule: a late check is followed at once by the ones it missed.
    next += period_;
  }
}

void KillSwitchMonitor::check_once() {
  auto manager = manager_->lock();
  auto& state = *manager->state();
  bool saved;
  {
    std::shared_lock lock(state.lock);
    saved = state.value.kill_switch_enabled;
  }
  bool actual = manager->get_actual_killswitch_state();
  if (saved == actual) {
    log().debug("Kill switch state check: OK (saved={}, actual={})", saved, actual);
    return;
  }
  log().warn("Kill switch state mismatch detected! Saved: {}, Actual PF: {}", saved, actual);
  if (!saved) {
    log().warn("Kill switch was enabled externally when it should be disabled");
    std::unique_lock lock(state.lock);
    state.value.kill_switch_enabled = true;
    if (auto stored = manager->persistence().save_state(state.value); stored) {
      log().info("Memory and keychain synchronized to actual PF state: {}", true);
    } else {
      log().warn("Failed to persist updated kill switch state: {}", stored.error());
    }
    return;
  }

  log().warn("Kill switch was disabled externally - attempting to re-enable");
  if (auto reenabled = manager->reenable_killswitch_internal(); reenabled) {
    log().info("Kill switch re-enable completed");
    actual = manager->get_actual_killswitch_state();
    log().info("Kill switch state after re-enable: {}", actual);
    {
      std::unique_lock lock(state.lock);
      state.value.kill_switch_enabled = actual;
    }
    if (actual) {
      log().info("Kill switch successfully re-enabled and verified");
    } else {
      log().warn("Kill switch re-enable reported success but PF state is still disabled");
    }
  } else {
    log().warn("Failed to re-enable kill switch: {}", reenabled.error());
    actual = manager->get_actual_killswitch_state();
    {
      std::unique_lock lock(state.lock);
      state.value.kill_switch_enabled = actual;
    }
    log().info("Memory state updated to match actual PF state: {}", actual);
  }
  TunnelState copy;
  {
    std::shared_lock lock(state.lock);
    copy = state.value;
  }
  if (auto stored = manager->persistence().save_state(copy); stored) {
    log().info("Kill switch state persisted to keychain: {}", copy.kill_switch_enabled);
  } else {
    log().warn("Failed to persist updated kill switch state: {}", stored.error());
  }
}

void start_killswitch_monitor(std::shared_ptr<SharedTunnelManager> manager,
                              std::chrono::milliseconds period) {
  static std::mutex mutex;
  static std::unique_ptr<KillSwitchMonitor> monitor;
  std::lock_guard lock(mutex);
  if (monitor) {
    log().info("Kill switch monitoring task already running");
    return;
  }
  monitor = std::make_unique<KillSwitchMonitor>(std::move(manager), period);
  monitor->start();
}

}  // namespace korvo::daemon
