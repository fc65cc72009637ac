#pragma once
// Reaching the daemon's control socket: the prepared endpoint (channel settings, not a
// connection) and the connector that opens one fresh connection from it.

#include <grpcpp/channel.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "shell/runtime.h"

namespace korvo::desktop {

// The only socket the application connects to.
inline constexpr const char* kControlSocketPath = "/var/run/korvovpn/daemon.sock";

struct Endpoint {
  std::string socket_path;
  // Placeholder authority of every request; the daemon does not look at it.
  std::string authority = "localhost";
  // HTTP/2 PINGs, also while no call is in flight; the transport's 20 s wait for the
  // acknowledgement applies.
  std::chrono::milliseconds keepalive_interval{5000};
  std::chrono::milliseconds keepalive_ack_wait{20000};
  // A daemon that accepts but never starts HTTP/2 must not hold a command for ever.
  std::chrono::milliseconds connect_timeout{5000};
  // Long enough for a configuration whose server name the daemon has to resolve.
  std::chrono::milliseconds call_deadline{60000};
  // Whose quit ends a connect or a call still in flight; none when null.
  shell::TaskRunner* runtime = nullptr;

  // Keeps `hook` registered for quit while the registration lives (it runs at once when quit
  // has already begun).
  [[nodiscard]] shell::TaskRunner::CancelRegistration on_quit(std::function<void()> hook) const {
    return runtime != nullptr ? runtime->on_cancel(std::move(hook)) : shell::TaskRunner::CancelRegistration();
  }
};

// Prepares the endpoint for `socket_path`; nothing is connected. Fails with "Error: " and the
// reason.
std::expected<Endpoint, std::string> open_ipc_connection(std::string socket_path = kControlSocketPath);

struct IpcConnectionBuilder {
  // One new connection: the socket is connected and HTTP/2 has started when this returns. Every
  // failure, quit during the wait included, is "transport error".
  static std::expected<std::shared_ptr<grpc::Channel>, std::string> connect_endpoint(const Endpoint& endpoint);
};

inline constexpr const char* kTransportError = "transport error";

}  // namespace korvo::desktop
