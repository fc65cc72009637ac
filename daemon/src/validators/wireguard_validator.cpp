#include "validators/wireguard_validator.h"

#include "validators/key_validator.h"
#include "validators/network_validator.h"

namespace korvo::daemon::validators::wireguard_validator {
namespace {

std::unexpected<grpc::Status> fail(std::string message) {
  return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message)));
}

}  // namespace

std::expected<void, grpc::Status> validate_wireguard_configuration(
    const std::string& endpoint, const std::vector<std::string>& addresses,
    const std::string& public_key, const std::string& private_key, const std::vector<std::string>& dns,
    const std::string& location_name, const std::string& location) {
  using namespace network_validator;
  if (auto r = validate_endpoint(endpoint); !r) return fail("Invalid endpoint: " + r.error().error_message());
  if (addresses.empty()) return fail("At least one address is required");
  for (const auto& address : addresses) {
    if (auto r = validate_ip_with_cidr(address); !r)
      return fail("Invalid address '" + address + "': " + r.error().error_message());
  }
  if (auto r = key_validator::validate_wireguard_key(public_key, "Public key"); !r) return std::unexpected(r.error());
  if (auto r = key_validator::validate_wireguard_key(private_key, "Private key"); !r) return std::unexpected(r.error());
  for (const auto& entry : dns) {
    if (auto r = validate_ip_address(entry); !r)
      return fail("Invalid DNS server '" + entry + "': " + r.error().error_message());
  }
  if (location_name.empty()) return fail("Location name cannot be empty");
  if (location.empty()) return fail("Location cannot be empty");
  return {};
}

}  // namespace korvo::daemon::validators::wireguard_validator
