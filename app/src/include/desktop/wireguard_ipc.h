#pragma once
// The daemon commands: each opens a fresh connection to the daemon, makes one unary call and
// drops the connection again. Failures come back as the failure reply (status false and the
// failure's text); a reply with status false is an ordinary reply.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/connector.h"
#include "desktop/managed_state.h"
#include "desktop/wireguard_client.h"
#include "shell/json.h"

namespace korvo::desktop {

// One connected client; the connection closes when it is dropped.
struct Client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<WireguardClient> stub;
  std::chrono::milliseconds call_deadline;
};

std::expected<Client, wireguard::Response> get_client(const AppState& state);

// Sends an event to every listener of the application.
using EmitFn = std::function<std::expected<void, std::string>(const std::string& event, const shell::Json& payload)>;

inline constexpr const char* kWireguardInfoEvent = "wireguard-info";

// Emits "wireguard-info" with {"status": status}; a failure is logged and otherwise ignored.
void emit_wireguard(const EmitFn& app, bool status);

using DaemonReply = std::expected<wireguard::Response, wireguard::Response>;

// These three emit "wireguard-info" with the reply's status before returning it.
DaemonReply set_wireguard_configuration(const wireguard::WireGuardConfiguration& config, const AppState& state,
                                        const EmitFn& app);
DaemonReply set_wireguard_status(const wireguard::Toggle& config, const AppState& state, const EmitFn& app);
DaemonReply get_wireguard_status(const AppState& state, const EmitFn& app);

std::expected<wireguard::WireGuardConfigurationResponse, wireguard::Response> get_wireguard_configuration(
    const AppState& state);
DaemonReply set_wireguard_optional(const wireguard::OptionalConfiguration& config, const AppState& state);
DaemonReply update_wireguard_configuration(const wireguard::UpdateConfigPrivateKeyRequest& config,
                                           const AppState& state);

DaemonReply set_kill_switch(bool status, const AppState& state);
DaemonReply set_auto_connect_startup(bool status, const AppState& state);
// Fails with the failure text alone.
std::expected<wireguard::WireGuardInitialState, std::string> get_initial_state(const AppState& state);
DaemonReply remove_all_config(const AppState& state);

// "status: CODE, message: \"...\", details: [...], metadata: {...}".
std::string render_status(const grpc::Status& status, const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

}  // namespace korvo::desktop
