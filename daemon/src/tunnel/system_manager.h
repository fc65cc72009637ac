#pragma once
// The tunnel manager over the system's own parts: the tunnel library with the platform defaults,
// the kill switch through pfctl, the file keychain, the connection marker and the provider
// resolver.

#include <memory>

#include "tunnel/connection_state.h"
#include "tunnel/shared_tunnel.h"

namespace korvo::daemon {

std::shared_ptr<SharedTunnelManager> make_system_tunnel_manager(const RuntimeEnv& env);

}  // namespace korvo::daemon
