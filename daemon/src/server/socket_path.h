#pragma once
// Where the control socket lives for the user running the daemon.

#include <string>

#include "tunnel/connection_state.h"

namespace korvo::daemon::server {

// Root: "<runtime>/korvovpn/daemon.sock"; otherwise under XDG_RUNTIME_DIR, else under /tmp.
// A non-root daemon with only HOME set stops (env.stop). An empty or relative XDG_RUNTIME_DIR
// counts as unset.
std::string get_socket_path(const RuntimeEnv& env);

}  // namespace korvo::daemon::server
