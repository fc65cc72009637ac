#pragma once
// The HTTP client's pluggable name resolver.

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"

namespace korvo::http_bridge {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Addresses of `host` (a domain name, or an IP address text without brackets) in the order the
  // lookup yields them. Gives up when `cancel` turns true or at `deadline`.
  virtual std::expected<std::vector<IpAddress>, std::string> resolve(
      std::string_view host, const std::atomic<bool>& cancel,
      std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

}  // namespace korvo::http_bridge
