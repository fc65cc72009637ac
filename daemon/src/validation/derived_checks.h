#pragma once
// The derived field checks of the control protocol's request messages: every rule of every field
// runs, and all failures are gathered into one FieldErrors collection.

#include <expected>

#include "validation/field_errors.h"
#include "wireguard.pb.h"

namespace korvo::daemon::validation {

// Private keys are never echoed: their "value" parameter reads "[REDACTED]".
inline constexpr const char* kRedacted = "[REDACTED]";

std::expected<void, FieldErrors> validate(const wireguard::WireGuardConfiguration& message);
std::expected<void, FieldErrors> validate(const wireguard::KeyPair& message);
std::expected<void, FieldErrors> validate(const wireguard::OptionalConfiguration& message);
std::expected<void, FieldErrors> validate(const wireguard::UpdateConfigPrivateKeyRequest& message);

// The tunnel's largest MTU; a larger one would only fail later, when the tunnel is built.
inline constexpr std::int64_t kMaxMtu = 1500;

}  // namespace korvo::daemon::validation
