#pragma once
// The gRPC server of the control socket. It listens on no port of its own: the control
// listener admits each connection and hands its fd over.

#include <memory>

#include <grpcpp/server.h>

#include "grpc/router.h"

namespace korvo::daemon::server {

// The client pings every 5 seconds during long calls; pings at that pace must not be counted
// as abuse.
inline constexpr int kMinClientPingIntervalMs = 4000;

// Started server with `router` as its only service (the router must outlive it).
std::unique_ptr<grpc::Server> build_grpc_server(rpc::WireguardServer& router);

}  // namespace korvo::daemon::server
