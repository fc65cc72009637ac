// korvovpn-service: the root daemon behind KorvoVPN's control socket.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "grpc/test_wireguard.h"
#include "grpc/tunnel_manager_access.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "server/log_setup.h"
#include "server/run_server.h"
#include "server/signal_thread.h"
#include "tunnel/context.h"
#include "tunnel/shared_tunnel.h"
#include "tunnel/system_manager.h"
#include "tunnel/tunnel_manager.h"

using namespace korvo;
using namespace korvo::daemon;

namespace {

// This is the pause between failed server starts. The error log below states "5 seconds" as text,
// so the two must change together.
constexpr std::chrono::seconds kRestartDelay{5};

// Copies the value out of getenv. An unset variable gives nullopt, while a set but empty one gives
// an empty string.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Installed as the runtime's stop hook, it prints the message and ends the process at once with
// _Exit. No destructors or atexit handlers run.
[[noreturn]] void stop_process(const std::string& message) {
  std::cerr << message << std::endl;
  std::_Exit(101);
}

int main_sequence(int argc, char** argv) {
  server::trace("main: Starting");
  server::trace("main: Parsing arguments");
  CLI::App app{"Korvo VPN Service", "korvovpn-service"};
  app.set_version_flag("-V,--version", "0.2.0");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Enable verbose console output");
  // A command-line error shows the parser's message and the usage line.
  app.failure_message([](const CLI::App* parsed, const CLI::Error& e) {
    return std::string(e.what()) + "\n" + CLI::Formatter().make_usage(parsed, parsed->get_name()) +
           "Run with --help for more information.\n";
  });
  try {
    // --help and --version also arrive as ParseError. app.exit prints them and returns 0, which is
    // kept, while any other code becomes exit code 2.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  server::trace(std::string("main: Arguments parsed, verbose = ") + (verbose ? "true" : "false"));
  server::trace("main: Initializing logging");
  server::LoggingOptions logging_options{platform::default_paths().log_root, "com.Quellmark.KorvoVPN",
                                         env_value(server::kLogFilterVariable), env_value("NO_COLOR").has_value()};
  if (auto r = server::setup_logging(verbose, logging_options); !r) {
    std::cerr << "Error: " << r.error() << std::endl;
    // The manager and the signal thread are set up only after this point, so a plain return ends
    // the process.
    return 1;
  }
  auto log = logging::logger("korvovpn_service");
  log->debug("Logging system initialized successfully");

  const auto& paths = platform::default_paths();
  RuntimeEnv env = RuntimeEnv::from_process(paths.runtime_dir, paths.tmp_dir);
  env.stop = stop_process;
  auto shared = make_system_tunnel_manager(env);
  auto access = rpc::tunnel_manager_access(shared);
  auto shutdown = std::make_shared<server::ShutdownSignal>();
  // The signal thread receives the manager access and the same shutdown signal the server loop
  // below waits on.
  server::start_signal_thread(access, shutdown);

  rpc::TestWireguardOptions test_options;
  test_options.tunnel_factory = wireguard_tunnel_factory(tunnel::default_tunnel_context());
  std::error_code ec;
  // If the current directory cannot be read, the path stays empty and the test run looks for no
  // .env file.
  test_options.working_dir = std::filesystem::current_path(ec);
  test_options.getenv = [](const std::string& name) { return env_value(name.c_str()); };

  server::ServerDeps deps;
  deps.env = env;
  deps.manager = access;
  // The closures hold the shared manager, keeping it alive for as long as the server keeps them.
  deps.restore = [shared] { init_tunnel_manager_from_keychain(*shared); };
  deps.start_monitor = [shared] { start_killswitch_monitor(shared); };
  // The options are captured by copy, so the lambda owns its own factory and paths.
  deps.test_run = [test_options] { return rpc::run_test_wireguard(test_options); };
  deps.shutdown = shutdown;

  log->debug("Starting server loop");
  for (;;) {
    log->debug("Attempting to start server");
    auto r = server::run_server(deps);
    // A successful return ends the loop, and any failure is retried after the delay.
    if (r) {
      log->info("Server started successfully");
      break;
    }
    log->error("Server failed: {}. Restarting in 5 seconds...", r.error());
    // A shutdown signal ends the loop, also between two attempts.
    if (shutdown->wait_for(kRestartDelay)) break;
  }
  log->debug("Server exiting");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so every thread inherits the mask and only the signal thread
  // takes SIGINT and SIGTERM.
  server::block_shutdown_signals();
  int status = main_sequence(argc, argv);
  // Monitor and signal threads run to the end of the process; skip static destructors they
  // could still reach.
  logging::root_sink()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
