#pragma once
// Ending the daemon on SIGINT or SIGTERM: the graceful shutdown of a connected tunnel and the
// signal that stops the server.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "grpc/manager_access.h"

namespace korvo::daemon::server {

struct ShutdownLimits {
  std::chrono::milliseconds lock_wait{2000};
  std::chrono::milliseconds stop_wait{5000};
};

// Stops a connected tunnel within the limits and keeps the connection marker; the kill switch is
// left as it is. A stop that outlives its limit is abandoned: it finishes (and releases the
// manager's lock) in the background.
void graceful_shutdown(rpc::ManagerAccess& manager, const ShutdownLimits& limits = {});

// Fired once by the signal thread; the server serves until then.
class ShutdownSignal {
 public:
  void fire();
  bool fired();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool fired_ = false;
};

}  // namespace korvo::daemon::server
