#include "validators/key_validator.h"

#include "common/base64.h"

namespace korvo::daemon::validators::key_validator {

std::expected<void, grpc::Status> validate_wireguard_key(const std::string& key, const std::string& label) {
  auto fail = [](std::string message) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message)));
  };
  if (key.size() == 44) {
    if (!base64_decode(key)) return fail(label + " must be valid base64");
    return {};
  }
  if (key.empty()) return fail(label + " cannot be empty");
  return fail(label + " must be exactly 44 characters (base64 encoded 32 bytes)");
}

}  // namespace korvo::daemon::validators::key_validator
