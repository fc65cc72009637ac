#pragma once
// One start of the control server: restore, monitor, socket, serve until the shutdown signal,
// socket removed.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "grpc/manager_access.h"
#include "grpc/wireguard_service.h"
#include "server/peer_admission.h"
#include "server/shutdown.h"
#include "tunnel/connection_state.h"

namespace korvo::daemon::server {

struct ServerDeps {
  RuntimeEnv env;
  std::shared_ptr<rpc::ManagerAccess> manager;
  std::function<void()> restore;        // the start-up restore, on every start
  std::function<void()> start_monitor;  // keeps a monitor that is already running
  rpc::TestWireguardRun test_run;
  ConsoleUser console;
  std::shared_ptr<ShutdownSignal> shutdown;
};

// Returns after the shutdown signal has stopped the server, or with the error that kept the
// socket from being prepared.
std::expected<void, std::string> run_server(const ServerDeps& deps);

}  // namespace korvo::daemon::server
