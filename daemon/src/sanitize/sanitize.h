#pragma once
// Log renderings of requests that carry a private key.

#include <string>

#include "wireguard.pb.h"

namespace korvo::daemon::sanitize {

// A copy whose key pair, when present, reads "[REDACTED]" as its private key.
wireguard::WireGuardConfiguration sanitize_wireguard_config(const wireguard::WireGuardConfiguration& config);

// "ipv4: {ipv4}, ipv6: {ipv6}"; the private key is left out.
std::string describe_update_key_request(const wireguard::UpdateConfigPrivateKeyRequest& request);

// Debug form of a configuration: `WireGuardConfiguration { endpoint: "...", ... }`.
// The private key always reads "[REDACTED]".
std::string debug_form(const wireguard::WireGuardConfiguration& config);

}  // namespace korvo::daemon::sanitize
