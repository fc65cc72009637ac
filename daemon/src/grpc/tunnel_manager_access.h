#pragma once
// The process's one TunnelManager as the handlers and the shutdown use it.

#include <memory>

#include "grpc/manager_access.h"
#include "tunnel/tunnel_manager.h"

namespace korvo::daemon::rpc {

std::shared_ptr<ManagerAccess> tunnel_manager_access(std::shared_ptr<SharedTunnelManager> manager);

}  // namespace korvo::daemon::rpc
