#pragma once
// Second check of a configuration request: endpoint and addresses.

#include <expected>
#include <string>

#include <grpcpp/support/status.h>

namespace korvo::daemon::validators::network_validator {

std::expected<void, grpc::Status> validate_endpoint(const std::string& endpoint);
std::expected<void, grpc::Status> validate_ip_with_cidr(const std::string& text);
std::expected<void, grpc::Status> validate_ip_address(const std::string& text);

}  // namespace korvo::daemon::validators::network_validator
