#include "server/shutdown.h"

#include <thread>

#include "logging/log.h"

namespace korvo::daemon::server {

ShutdownOutcome graceful_shutdown(rpc::ManagerAccess& manager, const ShutdownLimits& limits) {
  static const auto log = logging::logger("korvovpn_service");
  ShutdownOutcome outcome;
  log->info("Starting graceful shutdown - checking if VPN is connected");
  std::unique_ptr<rpc::ManagerSession> session = manager.try_lock_for(limits.lock_wait);
  if (!session) {
    log->error("Timeout acquiring tunnel manager lock during shutdown");
    return outcome;
  }
  if (!session->is_connected()) {
    log->info("VPN is not connected, no cleanup needed");
    log->info("Graceful shutdown complete");
    return outcome;
  }
  log->info("VPN is connected, stopping tunnel to restore DNS settings");
  log->info("Preserving connection state for auto-reconnect after restart");
  using Result = std::expected<void, std::string>;
  auto done = std::make_shared<std::promise<Result>>();
  outcome.stop = done->get_future().share();
  // The stop owns the session: the lock is released before its result is announced, and an
  // abandoned stop keeps the lock until it ends.
  auto stop = [session = std::move(session), done]() mutable {
    Result r = session->stop_tunnel_for_shutdown();
    session.reset();
    done->set_value(std::move(r));
  };
  try {
    std::thread(std::move(stop)).detach();
  } catch (const std::system_error&) {
    stop();  // no thread to spare: the stop runs here, without its limit
  }
  if (outcome.stop.wait_for(limits.stop_wait) == std::future_status::ready) {
    if (const auto& r = outcome.stop.get(); r) {
      log->info("Tunnel stopped successfully, DNS settings restored, connection state preserved");
    } else {
      log->error("Error stopping tunnel during shutdown: {}", r.error());
    }
  } else {
    outcome.stop_abandoned = true;
    log->error("Timeout stopping tunnel during shutdown - DNS may not be restored");
  }
  log->info("Graceful shutdown complete");
  return outcome;
}

void ShutdownSignal::fire(bool cancel_calls) {
  std::lock_guard lock(mutex_);
  fired_ = true;
  cancel_calls_ = cancel_calls_ || cancel_calls;
  changed_.notify_all();
}

bool ShutdownSignal::fired() {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool ShutdownSignal::cancel_calls() {
  std::lock_guard lock(mutex_);
  return cancel_calls_;
}

void ShutdownSignal::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return fired_; });
}

bool ShutdownSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return fired_; });
}

}  // namespace korvo::daemon::server
