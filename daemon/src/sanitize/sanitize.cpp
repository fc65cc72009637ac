/*
 * Produces log-safe forms of requests. It makes a copy of a configuration with its private key
 * replaced and a summary of a key-update request naming only the addresses. It also renders a
 * configuration as struct-like text, with Some/None for the optional parts.
 */
#include "sanitize/sanitize.h"

#include "common/text.h"

namespace korvo::daemon::sanitize {
namespace {

// Renders items as [a, b] with each item passed through quoted(), and an empty field gives "[]".
std::string list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += quoted(item);
  }
  return out + "]";
}

}  // namespace

wireguard::WireGuardConfiguration sanitize_wireguard_config(const wireguard::WireGuardConfiguration& config) {
  wireguard::WireGuardConfiguration copy = config;
  // The check stops mutable_keypair() from creating an empty keypair on a configuration that had
  // none.
  if (copy.has_keypair()) copy.mutable_keypair()->set_private_key("[REDACTED]");
  return copy;
}

std::string describe_update_key_request(const wireguard::UpdateConfigPrivateKeyRequest& request) {
  // The private key is left out entirely.
  return "ipv4: " + request.ipv4() + ", ipv6: " + request.ipv6();
}

// The private key is never rendered, whichever copy is passed in.
std::string debug_form(const wireguard::WireGuardConfiguration& config) {
  std::string keypair = "None";
  if (config.has_keypair()) {
    keypair = "Some(KeyPair { public_key: " + quoted(config.keypair().public_key()) +
              ", private_key: \"[REDACTED]\" })";
  }
  std::string location = "None";
  if (config.has_location()) {
    location = "Some(LocationInfo { name: " + quoted(config.location().name()) +
               ", location: " + quoted(config.location().location()) + " })";
  }
  return "WireGuardConfiguration { endpoint: " + quoted(config.endpoint()) +
         ", addresses: " + list(config.addresses()) + ", keypair: " + keypair +
         ", dns: " + list(config.dns()) + ", location: " + location + " }";
}

}  // namespace korvo::daemon::sanitize
