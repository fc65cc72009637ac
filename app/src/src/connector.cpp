#include "desktop/connector.h"

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace korvo::desktop {

std::expected<Endpoint, std::string> open_ipc_connection(std::string socket_path) {
  if (socket_path.empty()) return std::unexpected(std::string("Error: empty socket path"));
  Endpoint endpoint;
  endpoint.socket_path = std::move(socket_path);
  return endpoint;
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> IpcConnectionBuilder::connect_endpoint(
    const Endpoint& endpoint) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(endpoint.keepalive_interval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(endpoint.keepalive_ack_wait.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the transport stops pinging after two PINGs without data, and a long call
  // would go unchecked.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A channel of its own must not pick up another command's connection from the shared pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, endpoint.authority);

  auto channel = grpc::CreateCustomChannel("unix:" + endpoint.socket_path,
                                           grpc::InsecureChannelCredentials(), args);
  const auto deadline = std::chrono::system_clock::now() + endpoint.connect_timeout;
  // The waits go through a queue of our own, so that quit can end them with an alarm.
  grpc::CompletionQueue queue;
  grpc::Alarm quit;
  int state_tag = 0, quit_tag = 0;
  auto on_quit = endpoint.on_quit([&] { quit.Set(&queue, std::chrono::system_clock::now(), &quit_tag); });
  bool watching = false;
  bool connected = false;
  // READY means the socket is connected and the daemon's HTTP/2 settings arrived. Any way back
  // from CONNECTING other than READY is a failed attempt; there is no second one.
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  bool attempted = false;
  for (;;) {
    if (state == GRPC_CHANNEL_READY) {
      connected = true;
      break;
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        (state == GRPC_CHANNEL_IDLE && attempted)) {
      break;
    }
    if (state == GRPC_CHANNEL_CONNECTING) attempted = true;
    channel->NotifyOnStateChange(state, deadline, &queue, &state_tag);
    watching = true;
    void* tag = nullptr;
    bool changed = false;
    queue.Next(&tag, &changed);
    if (tag != &state_tag) break;  // quit
    watching = false;
    if (!changed) break;  // the connect time limit
    state = channel->GetState(/*try_to_connect=*/!attempted);
  }
  on_quit.reset();
  // A watch still pending ends when the channel goes.
  if (watching || !connected) channel.reset();
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  if (!connected) return std::unexpected(std::string(kTransportError));
  return channel;
}

}  // namespace korvo::desktop
