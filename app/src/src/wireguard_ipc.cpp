#include "desktop/wireguard_ipc.h"

#include <grpcpp/client_context.h>

#include "common/text.h"
#include "desktop/control_json.h"
#include "desktop/log.h"

namespace korvo::desktop {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

std::shared_ptr<spdlog::logger> wg_log() { return log::logger(log::kTargetWireguard); }

// The per-command words of the frame.
struct Lines {
  std::string called;       // trace, on entry
  std::string request;      // debug, once connected
  std::string success;      // debug, on a reply
  std::string error;        // error prefix, before the failure's text
  bool full_status = false; // the error line renders the whole status
};

const char* code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

// The frame shared by every daemon command. `call` makes the one unary call; the completion
// line is built from the reply. Returns the reply or the failure's text.
template <typename Reply, typename Call, typename Completion>
std::expected<Reply, std::string> run_frame(const Lines& lines, const AppState& state, Call call,
                                            Completion completion) {
  auto log = wg_log();
  log->trace("{}", lines.called);
  auto client = get_client(state);
  if (!client) return std::unexpected(client.error().message());
  log->debug("{}", lines.request);

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + client->call_deadline);
  Reply reply;
  grpc::Status status;
  {
    // Quit cancels the call; the daemon sees the stream reset.
    auto on_quit = state.endpoint.on_quit([&context] { context.TryCancel(); });
    status = call(*client->stub, &context, &reply);
  }
  if (!status.ok()) {
    const std::string detail =
        lines.full_status ? render_status(status, context.GetServerTrailingMetadata()) : status.error_message();
    log->error("{}{}", lines.error, detail);
    return std::unexpected(status.error_message());
  }
  log->debug("{}", lines.success);
  log->info("{}", completion(reply));
  return reply;
}

// Commands whose reply is a `Response`: the completion line carries its status.
template <typename Call>
DaemonReply response_command(std::string_view name, const Lines& lines, const AppState& state, Call call) {
  auto result = run_frame<wireguard::Response>(lines, state, call, [name](const wireguard::Response& r) {
    return std::string(name) + ": completed with status=" + flag(r.status());
  });
  if (!result) return std::unexpected(control_json::failure_reply(std::move(result.error())));
  return std::move(*result);
}

DaemonReply emitting(DaemonReply result, const EmitFn& app) {
  if (result) emit_wireguard(app, result->status());
  return result;
}

}  // namespace

std::string render_status(const grpc::Status& status,
                          const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::string details = "[";
  for (unsigned char c : status.error_details()) {
    if (details.size() > 1) details += ", ";
    details += std::to_string(c);
  }
  details += "]";
  std::string meta = "{";
  for (const auto& [key, value] : metadata) {
    if (meta.size() > 1) meta += ", ";
    meta += quoted(std::string_view(key.data(), key.size())) + ": " +
            quoted(utf8_lossy(std::string_view(value.data(), value.size())));
  }
  meta += "}";
  return std::string("status: ") + code_name(status.error_code()) + ", message: " + quoted(status.error_message()) +
         ", details: " + details + ", metadata: " + meta;
}

std::expected<Client, wireguard::Response> get_client(const AppState& state) {
  auto log = wg_log();
  log->trace("get_client: attempting to connect to wireguard service");
  auto channel = IpcConnectionBuilder::connect_endpoint(state.endpoint);
  if (!channel) {
    log->error("get_client: error connecting to wireguard service: {}", channel.error());
    return std::unexpected(control_json::failure_reply(channel.error()));
  }
  log->debug("get_client: successfully connected to wireguard service");
  auto stub = std::make_unique<WireguardClient>(*channel);
  return Client{std::move(*channel), std::move(stub), state.endpoint.call_deadline};
}

void emit_wireguard(const EmitFn& app, bool status) {
  shell::Json payload = shell::Json::object();
  payload["status"] = status;
  auto emitted = app ? app(kWireguardInfoEvent, payload)
                     : std::expected<void, std::string>(std::unexpected(std::string("no event bus")));
  if (!emitted) log::logger(log::kTargetAppEmit)->error("Emit Wireguard {}", emitted.error());
}

DaemonReply set_wireguard_configuration(const wireguard::WireGuardConfiguration& config, const AppState& state,
                                        const EmitFn& app) {
  // The configuration holds the device's private key: none of its fields is logged.
  const Lines lines{"set_wireguard_configuration: called",
                    "set_wireguard_configuration: client connected, sending configuration request",
                    "set_wireguard_configuration: configuration set successfully",
                    "set_wireguard_configuration: error setting configuration: ", true};
  return emitting(response_command("set_wireguard_configuration", lines, state,
                                   [&](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                                     return c.setConfiguration(ctx, config, r);
                                   }),
                  app);
}

DaemonReply set_wireguard_status(const wireguard::Toggle& config, const AppState& state, const EmitFn& app) {
  const Lines lines{std::string("set_wireguard_status: called with enabled=") + flag(config.enabled()),
                    std::string("set_wireguard_status: toggling VPN to enabled=") + flag(config.enabled()),
                    "set_wireguard_status: VPN toggled successfully", "set_wireguard_status: error toggling VPN: "};
  return emitting(response_command("set_wireguard_status", lines, state,
                                   [&](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                                     return c.toggleVPN(ctx, config, r);
                                   }),
                  app);
}

DaemonReply get_wireguard_status(const AppState& state, const EmitFn& app) {
  const Lines lines{"get_wireguard_status: called", "get_wireguard_status: requesting status",
                    "get_wireguard_status: status retrieved successfully",
                    "get_wireguard_status: error retrieving status: "};
  return emitting(response_command("get_wireguard_status", lines, state,
                                   [](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                                     return c.getStatus(ctx, {}, r);
                                   }),
                  app);
}

std::expected<wireguard::WireGuardConfigurationResponse, wireguard::Response> get_wireguard_configuration(
    const AppState& state) {
  const Lines lines{"get_wireguard_configuration: called", "get_wireguard_configuration: requesting configuration",
                    "get_wireguard_configuration: configuration retrieved successfully",
                    "get_wireguard_configuration: error retrieving configuration: "};
  auto result = run_frame<wireguard::WireGuardConfigurationResponse>(
      lines, state,
      [](WireguardClient& c, grpc::ClientContext* ctx, wireguard::WireGuardConfigurationResponse* r) {
        return c.getConfiguration(ctx, {}, r);
      },
      [](const auto&) { return std::string("get_wireguard_configuration: completed successfully"); });
  if (!result) return std::unexpected(control_json::failure_reply(std::move(result.error())));
  return std::move(*result);
}

DaemonReply set_wireguard_optional(const wireguard::OptionalConfiguration& config, const AppState& state) {
  const Lines lines{"set_wireguard_optional: called",
                    "set_wireguard_optional: sending optional configuration request",
                    "set_wireguard_optional: optional configuration set successfully",
                    "set_wireguard_optional: error setting optional configuration: "};
  wireguard::OptionalConfigurationRequest request;
  *request.mutable_config() = config;
  return response_command("set_wireguard_optional", lines, state,
                          [&](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                            return c.setOptionalConfiguration(ctx, request, r);
                          });
}

DaemonReply update_wireguard_configuration(const wireguard::UpdateConfigPrivateKeyRequest& config,
                                           const AppState& state) {
  const Lines lines{"update_wireguard_configuration: called",
                    "update_wireguard_configuration: sending configuration update request",
                    "update_wireguard_configuration: configuration updated successfully",
                    "update_wireguard_configuration: error updating configuration: "};
  return response_command("update_wireguard_configuration", lines, state,
                          [&](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                            return c.updateConfigurationKeyIP(ctx, config, r);
                          });
}

DaemonReply set_kill_switch(bool status, const AppState& state) {
  const Lines lines{std::string("set_kill_switch: called with status=") + flag(status),
                    std::string("set_kill_switch: setting kill switch to ") + flag(status),
                    "set_kill_switch: kill switch set successfully", "set_kill_switch: error setting kill switch: "};
  wireguard::Toggle request;
  request.set_enabled(status);
  return response_command("set_kill_switch", lines, state,
                          [&](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                            return c.setKillSwitch(ctx, request, r);
                          });
}

DaemonReply set_auto_connect_startup(bool status, const AppState& state) {
  const Lines lines{std::string("set_auto_connect_startup: called with status=") + flag(status),
                    std::string("set_auto_connect_startup: setting auto-connect to ") + flag(status),
                    "set_auto_connect_startup: auto-connect set successfully",
                    "set_auto_connect_startup: error setting auto-connect: "};
  wireguard::Toggle request;
  request.set_enabled(status);
  return response_command("set_auto_connect_startup", lines, state,
                          [&](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                            return c.setAutoConnectOnRestart(ctx, request, r);
                          });
}

std::expected<wireguard::WireGuardInitialState, std::string> get_initial_state(const AppState& state) {
  const Lines lines{"get_initial_state: called", "get_initial_state: requesting initial state",
                    "get_initial_state: initial state retrieved successfully",
                    "get_initial_state: error retrieving initial state: "};
  return run_frame<wireguard::WireGuardInitialState>(
      lines, state,
      [](WireguardClient& c, grpc::ClientContext* ctx, wireguard::WireGuardInitialState* r) {
        return c.getInitialState(ctx, {}, r);
      },
      [](const auto&) { return std::string("get_initial_state: completed successfully"); });
}

DaemonReply remove_all_config(const AppState& state) {
  const Lines lines{"remove_all_config: called", "remove_all_config: sending remove configuration request",
                    "remove_all_config: configuration removed successfully",
                    "remove_all_config: error removing configuration: "};
  return response_command("remove_all_config", lines, state,
                          [](WireguardClient& c, grpc::ClientContext* ctx, wireguard::Response* r) {
                            return c.remove(ctx, {}, r);
                          });
}

}  // namespace korvo::desktop
