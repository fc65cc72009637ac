#include "validators/network_validator.h"

#include "common/decimal.h"
#include "common/ip.h"
#include "validation/rules.h"

namespace korvo::daemon::validators::network_validator {
namespace {

std::unexpected<grpc::Status> fail(std::string message) {
  return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message)));
}

}  // namespace

std::expected<void, grpc::Status> validate_endpoint(const std::string& endpoint) {
  if (endpoint.empty()) return fail("Endpoint cannot be empty");
  if (SocketAddress::parse(endpoint)) return {};
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return fail("Endpoint must be in format 'host:port'");
  auto port = endpoint.substr(colon + 1);
  if (!parse_unsigned(port, 65535)) return fail("Invalid port number: " + port);
  if (colon == 0) return fail("Hostname cannot be empty");
  return {};
}

std::expected<void, grpc::Status> validate_ip_with_cidr(const std::string& text) {
  if (text.empty()) return fail("IP address cannot be empty");
  auto parts = validation::split_all(text, '/');
  if (parts.size() != 2) return fail("IP address must include CIDR notation (e.g., 10.0.0.1/24)");
  auto address = IpAddress::parse(parts[0]);
  if (!address) return fail("Invalid IP address: " + parts[0]);
  auto prefix = parse_unsigned(parts[1], 255);
  if (!prefix) return fail("Invalid CIDR prefix length");
  auto max = address->is_v4() ? 32u : 128u;
  if (*prefix > max)
    return fail("Invalid CIDR prefix: " + std::to_string(*prefix) + " (max: " + std::to_string(max) + ")");
  return {};
}

std::expected<void, grpc::Status> validate_ip_address(const std::string& text) {
  if (text.empty()) return fail("IP address cannot be empty");
  if (!IpAddress::parse(text)) return fail("Invalid IP address: " + text);
  return {};
}

}  // namespace korvo::daemon::validators::network_validator
