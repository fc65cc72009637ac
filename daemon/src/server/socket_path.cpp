#include "server/socket_path.h"

#include "logging/log.h"

namespace korvo::daemon::server {

std::string get_socket_path(const RuntimeEnv& env) {
  static const auto log = logging::logger("korvovpn_service");
  if (env.effective_uid == 0) return env.root_runtime_dir + "/korvovpn/daemon.sock";
  if (env.xdg_runtime_dir && env.xdg_runtime_dir->starts_with('/')) return *env.xdg_runtime_dir + "/korvovpn/daemon.sock";
  if (env.home) {
    log->error("macOS daemon must be run as root via launchd");
    log->error("The daemon cannot create socket in user directory");
    env.stop("macOS daemon must be run as root");
    return {};
  }
  log->warn("Using /tmp for socket - this is not ideal for production");
  return env.tmp_dir + "/korvovpn/daemon.sock";
}

}  // namespace korvo::daemon::server
