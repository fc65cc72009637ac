#pragma once
// Custom field rules of the derived request checks. Each gives the first failure only.

#include <expected>
#include <string>
#include <vector>

#include "validation/field_errors.h"

namespace korvo::daemon::validation {

// "host:port" or a bare host; the port, when given, 1 to 65535.
std::expected<void, FieldError> validate_endpoint(const std::string& endpoint);
// Non-empty list of address/prefix texts.
std::expected<void, FieldError> validate_ip_addresses(const std::vector<std::string>& addresses);
std::expected<void, FieldError> validate_ipv4_with_cidr(const std::string& text);
std::expected<void, FieldError> validate_ipv6_with_cidr(const std::string& text);

// Parts of `text` split at every `separator`.
std::vector<std::string> split_all(const std::string& text, char separator);

}  // namespace korvo::daemon::validation
