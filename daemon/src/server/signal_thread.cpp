#include "server/signal_thread.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "logging/log.h"

namespace korvo::daemon::server {
namespace {

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_shutdown_signals() {
  sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_thread(std::shared_ptr<rpc::ManagerAccess> manager, std::shared_ptr<ShutdownSignal> shutdown,
                         ShutdownLimits limits) {
  std::thread([manager = std::move(manager), shutdown = std::move(shutdown), limits] {
    static const auto log = logging::logger("korvovpn_service");
    sigset_t set = shutdown_signals();
    bool seen_int = false, seen_term = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      bool& seen = sig == SIGINT ? seen_int : seen_term;
      if (seen) continue;
      seen = true;
      log->info("Received {} signal, performing graceful shutdown", sig == SIGINT ? "SIGINT" : "SIGTERM");
      const ShutdownOutcome outcome = graceful_shutdown(*manager, limits);
      shutdown->fire(outcome.stop_abandoned);
    }
  }).detach();
}

}  // namespace korvo::daemon::server
