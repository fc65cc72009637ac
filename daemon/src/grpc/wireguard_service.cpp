/*
 * Implements the control protocol's handlers on top of ManagerAccess. Each handler checks the
 * request without the lock, then takes a session with lock(), which holds the manager's lock until
 * the handler returns. It calls the manager and writes the status flag and message into the reply.
 * Nearly every outcome, failures included, returns grpc::Status::OK with the result in the reply's
 * status flag. Only a missing required sub-message gives INVALID_ARGUMENT. The test method skips
 * the manager and calls the injected run.
 */
#include "grpc/wireguard_service.h"

#include "logging/log.h"
#include "sanitize/sanitize.h"
#include "validation/derived_checks.h"
#include "validators/wireguard_validator.h"

namespace korvo::daemon::rpc {
namespace {

// A function-local static is created once on the first call, even with concurrent callers, and all
// handlers share it.
const std::shared_ptr<logging::Logger>& log() {
  static const auto logger = logging::logger("korvovpn_service::grpc::wireguard_service");
  return logger;
}

// Every reply is written here, with status carrying the outcome flag and message the matching
// text.
void reply_with(wireguard::Response* reply, bool status, std::string message) {
  reply->set_status(status);
  reply->set_message(std::move(message));
}

const char* word(bool on, const char* yes, const char* no) { return on ? yes : no; }

// Copies the repeated protobuf field into a plain vector for the manager and the validator.
std::vector<std::string> to_vector(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

}  // namespace

WireguardService::WireguardService(std::shared_ptr<ManagerAccess> manager, TestWireguardRun test_run)
    : manager_(std::move(manager)), test_run_(std::move(test_run)) {}

grpc::Status WireguardService::toggle_vpn(const wireguard::Toggle& request, wireguard::Response* reply) {
  bool enabled = request.enabled();
  auto session = manager_->lock();
  if (auto r = session->toggle_vpn(enabled); !r) {
    // On failure the status is false whatever direction was requested.
    reply_with(reply, false, "Error: " + r.error());
  } else {
    // The word follows the request, so a successful switch-off answers false.
    reply_with(reply, enabled, std::string("VPN ") + word(enabled, "started", "stopped"));
  }
  return grpc::Status::OK;
}

grpc::Status WireguardService::remove(const google::protobuf::Empty&, wireguard::Response* reply) {
  auto session = manager_->lock();
  if (auto r = session->remove_configuration(); !r) {
    reply_with(reply, false, "Error: " + r.error());
  } else {
    // The status here is whether the tunnel is still connected after removal, read under the same
    // lock.
    reply_with(reply, session->is_connected(), "Configuration removed");
  }
  return grpc::Status::OK;
}

grpc::Status WireguardService::set_configuration(const wireguard::WireGuardConfiguration& request,
                                                 wireguard::Response* reply) {
  // Both log lines render the request through the sanitizer, so the private key never reaches the
  // log.
  if (auto checked = validation::validate(request); !checked) {
    auto errors = checked.error().text();
    log()->debug("Configuration validation failed: {} (config: {})", errors,
                 sanitize::debug_form(sanitize::sanitize_wireguard_config(request)));
    reply_with(reply, false, "Validation error: " + errors);
    return grpc::Status::OK;
  }
  log()->debug("Setting configuration: {}", sanitize::debug_form(sanitize::sanitize_wireguard_config(request)));
  // These two checks are the only failures sent as a gRPC error rather than in the reply. They
  // come after validation::validate, so a request it rejects gets a reply instead.
  if (!request.has_keypair()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "KeyPair is required");
  if (!request.has_location()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "LocationInfo is required");
  const auto& keys = request.keypair();
  const auto& location = request.location();
  // A second check runs through the wireguard validator on the plain fields. Like the first check,
  // its failure answers OK with status false.
  if (auto second = validators::wireguard_validator::validate_wireguard_configuration(
          request.endpoint(), to_vector(request.addresses()), keys.public_key(), keys.private_key(),
          to_vector(request.dns()), location.name(), location.location());
      !second) {
    reply_with(reply, false, "Validation error: " + second.error().error_message());
    return grpc::Status::OK;
  }
  // The lock is taken only once both checks pass.
  auto session = manager_->lock();
  ConfigurationData config{
      .endpoint = request.endpoint(),
      .addresses = to_vector(request.addresses()),
      .public_key = keys.public_key(),
      .private_key = keys.private_key(),
      .dns = to_vector(request.dns()),
      .location_name = location.name(),
      .location = location.location(),
  };
  if (auto r = session->set_configuration(std::move(config)); !r) {
    reply_with(reply, false, "Error: " + r.error());
  } else {
    // The reply status is the manager's boolean result, not a fixed true.
    reply_with(reply, *r, "Configuration set successfully");
  }
  return grpc::Status::OK;
}

grpc::Status WireguardService::get_configuration(const google::protobuf::Empty&,
                                                 wireguard::WireGuardConfigurationResponse* reply) {
  auto session = manager_->lock();
  auto config = session->get_configuration();
  // With no configuration stored, the reply goes back with its config left unset and status OK.
  if (!config) return grpc::Status::OK;
  auto optional = session->get_optional_configuration();
  // Only the public key is copied from the main configuration; every other field comes from the
  // optional settings, each set only when present.
  auto* out = reply->mutable_config();
  out->set_public_key(config->public_key);
  for (const auto& entry : optional.dns) out->add_dns(entry);
  if (optional.listen_port) out->set_listen_port(*optional.listen_port);
  // The stored value is unsigned 32-bit, and the cast narrows it to the message's signed field.
  if (optional.persistent_keepalive) out->set_persistent_keepalive(static_cast<std::int32_t>(*optional.persistent_keepalive));
  if (optional.mtu) out->set_mtu(*optional.mtu);
  if (optional.endpoint_port) out->set_endpoint_port(*optional.endpoint_port);
  out->set_allow_lan(optional.allow_lan);
  return grpc::Status::OK;
}

grpc::Status WireguardService::set_optional_configuration(const wireguard::OptionalConfigurationRequest& request,
                                                          wireguard::Response* reply) {
  // Unlike the validation failures below, a missing config is a gRPC error.
  if (!request.has_config())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "OptionalConfiguration is required");
  const auto& given = request.config();
  if (auto checked = validation::validate(given); !checked) {
    auto errors = checked.error().text();
    log()->debug("OptionalConfiguration validation failed: {}", errors);
    reply_with(reply, false, "Validation error: " + errors);
    return grpc::Status::OK;
  }
  auto session = manager_->lock();
  // Turns a present field into a 16-bit value and an absent one into nullopt, and mtu uses it as
  // well. The static_cast keeps only the low 16 bits, so 51820 stays 51820 while 70000 would
  // become 4464.
  auto port = [](bool present, std::int32_t value) {
    return present ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(value)) : std::nullopt;
  };
  OptionalConfig config;
  config.dns = to_vector(given.dns());
  config.listen_port = port(given.has_listen_port(), given.listen_port());
  config.mtu = port(given.has_mtu(), given.mtu());
  config.endpoint_port = port(given.has_endpoint_port(), given.endpoint_port());
  // An absent keepalive is stored as kDefaultPersistentKeepalive, not as unset.
  config.persistent_keepalive = given.has_persistent_keepalive()
                                    ? static_cast<std::uint32_t>(given.persistent_keepalive())
                                    : kDefaultPersistentKeepalive;
  // An absent allow_lan means false.
  config.allow_lan = given.has_allow_lan() && given.allow_lan();
  // Only counts and port values are logged.
  log()->debug("Setting optional configuration: dns_count={}, mtu={}, endpoint_port={}", config.dns.size(),
               render_optional(config.mtu), render_optional(config.endpoint_port));
  if (auto r = session->set_optional_configuration(std::move(config)); !r) {
    log()->debug("Failed to set optional configuration: {}", r.error());
    reply_with(reply, false, "Error: " + r.error());
  } else {
    log()->info("Optional configuration set successfully");
    reply_with(reply, *r, "Optional configuration set successfully");
  }
  return grpc::Status::OK;
}

grpc::Status WireguardService::update_configuration_key_ip(const wireguard::UpdateConfigPrivateKeyRequest& request,
                                                           wireguard::Response* reply) {
  if (auto checked = validation::validate(request); !checked) {
    auto errors = checked.error().text();
    // The logged description carries only the two addresses, never the private key.
    log()->debug("UpdateConfigPrivateKeyRequest validation failed: {} (request: {})", errors,
                 sanitize::describe_update_key_request(request));
    reply_with(reply, false, "Validation error: " + errors);
    return grpc::Status::OK;
  }
  log()->info("Updating configuration key and IP: {}", sanitize::describe_update_key_request(request));
  auto session = manager_->lock();
  if (auto r = session->update_configuration_key_ip(request.private_key(), request.ipv4(), request.ipv6()); !r) {
    log()->debug("Failed to update configuration key and IP: {}", r.error());
    reply_with(reply, false, "Error: " + r.error());
  } else {
    log()->info("Configuration key and IP updated successfully");
    // As in set_configuration, the status is the manager's returned flag.
    reply_with(reply, *r, "Configuration updated successfully");
  }
  return grpc::Status::OK;
}

grpc::Status WireguardService::get_status(const google::protobuf::Empty&, wireguard::Response* reply) {
  auto session = manager_->lock();
  auto state = session->get_status();
  // Status and duration are read under one lock, so no manager call can change the state between
  // the two reads.
  auto duration = session->get_connection_duration();
  std::string message = "Disconnected";
  if (state.is_connected) {
    // A duration of 42 gives "Connected for 42 seconds"; a connected tunnel with no duration gives
    // plain "Connected".
    message = duration ? "Connected for " + std::to_string(*duration) + " seconds" : "Connected";
  }
  reply_with(reply, state.is_connected, std::move(message));
  return grpc::Status::OK;
}

grpc::Status WireguardService::set_kill_switch(const wireguard::Toggle& request, wireguard::Response* reply) {
  log()->info("Received set_kill_switch command");
  bool enabled = request.enabled();
  log()->info("set_kill_switch gRPC: toggle.enabled={}", enabled);
  log()->debug("set_kill_switch gRPC: acquired tunnel_manager");
  auto session = manager_->lock();
  log()->debug("set_kill_switch gRPC: acquired manager lock, calling set_kill_switch");
  if (auto r = session->set_kill_switch(enabled); !r) {
    reply_with(reply, false, "Error: " + r.error());
  } else {
    // As with toggle_vpn, success answers with the requested state, so disabling reports false.
    reply_with(reply, enabled, std::string("Kill switch ") + word(enabled, "enabled", "disabled"));
  }
  return grpc::Status::OK;
}

grpc::Status WireguardService::set_auto_connect_on_restart(const wireguard::Toggle& request,
                                                           wireguard::Response* reply) {
  bool enabled = request.enabled();
  auto session = manager_->lock();
  // This call has no failure path, so the reply is always true.
  session->set_auto_connect_on_restart(enabled);
  reply_with(reply, true, std::string("Auto-connect on restart ") + word(enabled, "enabled", "disabled"));
  return grpc::Status::OK;
}

grpc::Status WireguardService::get_initial_state(const google::protobuf::Empty&,
                                                 wireguard::WireGuardInitialState* reply) {
  log()->info("Received get_initial_state command");
  auto session = manager_->lock();
  auto state = session->get_initial_state();
  // The kill switch answer comes from get_actual_killswitch_state rather than the stored initial
  // state; only auto_restart comes from the latter.
  bool actual = session->get_actual_killswitch_state();
  log()->info("get_initial_state returning: kill_switch={} (actual PF firewall status), auto_restart=Some({})",
              actual, state.auto_connect_on_restart);
  reply->set_kill_switch(actual);
  reply->set_auto_restart(state.auto_connect_on_restart);
  return grpc::Status::OK;
}

grpc::Status WireguardService::test_wireguard(const google::protobuf::Empty&, wireguard::Response* reply) {
  // Never takes the manager's lock: the test tunnel is the caller's own.
  if (auto r = test_run_(); !r) {
    reply_with(reply, false, "Test WireGuard failed: " + r.error());
  } else {
    reply_with(reply, true, "Test WireGuard completed successfully");
  }
  return grpc::Status::OK;
}

}  // namespace korvo::daemon::rpc
