#pragma once
// The manager's process-level work: the start-up restore and the kill-switch monitor.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tunnel/tunnel_manager.h"

namespace korvo::daemon {

inline constexpr std::chrono::milliseconds kKillSwitchMonitorPeriod{30'000};

// Brings the manager back to the state the user left: optional settings, both flags, the kill
// switch, the configuration, and the connection when the marker is present or auto-connect on
// restart is set. Failures are logged, never returned.
void init_tunnel_manager_from_keychain(SharedTunnelManager& shared);

// Compares the wanted kill-switch state with pf's and repairs a difference, once per period;
// the first check runs at once and missed checks are caught up back to back.
class KillSwitchMonitor {
 public:
  KillSwitchMonitor(std::shared_ptr<SharedTunnelManager> manager,
                    std::chrono::milliseconds period = kKillSwitchMonitorPeriod);
  ~KillSwitchMonitor();
  KillSwitchMonitor(const KillSwitchMonitor&) = delete;
  KillSwitchMonitor& operator=(const KillSwitchMonitor&) = delete;

  // Starts the monitor task; a task already running is kept.
  void start();
  void stop();
  // One check under the manager's lock.
  void check_once();

 private:
  void run();

  std::shared_ptr<SharedTunnelManager> manager_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's one monitor: the first call starts it, later calls (a restarted server) keep
// the running one.
void start_killswitch_monitor(std::shared_ptr<SharedTunnelManager> manager,
                              std::chrono::milliseconds period = kKillSwitchMonitorPeriod);

}  // namespace korvo::daemon
