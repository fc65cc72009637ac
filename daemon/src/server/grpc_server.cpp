#include "server/grpc_server.h"

#include <grpc/compression.h>
#include <grpcpp/server_builder.h>

namespace korvo::daemon::server {
namespace {

// The framework's own size check would answer RESOURCE_EXHAUSTED; the router answers larger
// requests with OUT_OF_RANGE itself, so the framework only guards against absurd sizes.
constexpr int kTransportMessageCap = 64 * 1024 * 1024;

}  // namespace

std::unique_ptr<grpc::Server> build_grpc_server(rpc::WireguardServer& router) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&router);
  builder.SetMaxReceiveMessageSize(kTransportMessageCap);
  // No compression: a compressed request is refused, replies are never compressed.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinClientPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  return builder.BuildAndStart();
}

}  // namespace korvo::daemon::server
