#include "server/run_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/server_posix.h>

#include "grpc/router.h"
#include "logging/log.h"
#include "server/control_listener.h"
#include "server/grpc_server.h"
#include "server/socket_path.h"

namespace korvo::daemon::server {

std::expected<void, std::string> run_server(const ServerDeps& deps) {
  static const auto log = logging::logger("korvovpn_service");
  auto path = get_socket_path(deps.env);
  log->info("Using socket path: {}", path);
  if (deps.restore) deps.restore();
  if (deps.start_monitor) deps.start_monitor();

  auto listener = ControlListener::bind(path, runtime_dir_mode(deps.env));
  if (!listener) return std::unexpected(listener.error());
  log->info("gRPC server listening on unix socket: {}", path);

  rpc::WireguardServer router(std::make_shared<rpc::WireguardService>(deps.manager, deps.test_run));
  auto grpc_server = build_grpc_server(router);
  if (!grpc_server) {
    ::unlink(path.c_str());
    return std::unexpected(std::string("gRPC server could not be started"));
  }
  grpc::Server* raw = grpc_server.get();
  (*listener)->start(deps.console, [raw](int fd) { grpc::AddInsecureChannelFromFd(raw, fd); });

  deps.shutdown->wait();
  log->info("Shutdown signal received, stopping gRPC server");
  (*listener)->stop();
  // Calls in progress complete before the connections close, with no time limit, unless an
  // abandoned stop still holds the manager's lock that they may be waiting for.
  const bool cancel_calls = deps.shutdown->cancel_calls();
  if (cancel_calls) {
    grpc_server->Shutdown(std::chrono::system_clock::now());
  } else {
    grpc_server->Shutdown();
  }
  grpc_server->Wait();
  // A handler whose caller quit or cancelled still runs (a removal, for one): it is carried out
  // to its end before the daemon may exit.
  if (!cancel_calls) {
    if (auto running = router.running().count(); running > 0) {
      log->debug("Calls still in progress: {}, waiting for them to end", running);
      router.running().wait_until_none();
    }
  }
  listener->reset();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    log->info("Cleaning up socket file: {}", path);
    ::unlink(path.c_str());
  }
  return {};
}

}  // namespace korvo::daemon::server
