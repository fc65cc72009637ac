#pragma once
// The second check of a whole configuration; stops at the first failure.

#include <expected>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace korvo::daemon::validators::wireguard_validator {

std::expected<void, grpc::Status> validate_wireguard_configuration(
    const std::string& endpoint, const std::vector<std::string>& addresses,
    const std::string& public_key, const std::string& private_key, const std::vector<std::string>& dns,
    const std::string& location_name, const std::string& location);

}  // namespace korvo::daemon::validators::wireguard_validator
