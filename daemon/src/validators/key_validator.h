#pragma once
// Second check of a configuration request: WireGuard keys.

#include <expected>
#include <string>

#include <grpcpp/support/status.h>

namespace korvo::daemon::validators::key_validator {

// 44 characters of canonical standard base64; the label names the key in the message.
std::expected<void, grpc::Status> validate_wireguard_key(const std::string& key, const std::string& label);

}  // namespace korvo::daemon::validators::key_validator
