#include "server/shutdown.h"

#include <future>
#include <thread>

#include "logging/log.h"

namespace korvo::daemon::server {

void graceful_shutdown(rpc::ManagerAccess& manager, const ShutdownLimits& limits) {
  static const auto log = logging::get("korvovpn_service");
  log->info("Starting graceful shutdown - checking if VPN is connected");
  std::shared_ptr<rpc::ManagerSession> session = manager.try_lock_for(limits.lock_wait);
  if (!session) {
    log->error("Timeout acquiring tunnel manager lock during shutdown");
    return;
  }
  if (session->is_connected()) {
    log->info("VPN is connected, stopping tunnel to restore DNS settings");
    log->info("Preserving connection state for auto-reconnect after restart");
    // The stop task holds the session, so an abandoned stop keeps the lock until it ends.
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    std::thread([session, done] { done->set_value(session->stop_tunnel_for_shutdown()); }).detach();
    if (result.wait_for(limits.stop_wait) == std::future_status::ready) {
      if (auto r = result.get(); r) {
        log->info("Tunnel stopped successfully, DNS settings restored, connection state preserved");
      } else {
        log->error("Error stopping tunnel during shutdown: {}", r.error());
      }
    } else {
      log->error("Timeout stopping tunnel during shutdown - DNS may not be restored");
    }
  } else {
    log->info("VPN is not connected, no cleanup needed");
  }
  log->info("Graceful shutdown complete");
}

void ShutdownSignal::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  changed_.notify_all();
}

bool ShutdownSignal::fired() {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ShutdownSignal::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return fired_; });
}

}  // namespace korvo::daemon::server
