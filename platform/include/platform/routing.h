#pragma once
// The routing socket facility: add, delete and list routes; interface index lookup.
// Linux: rtnetlink. Errors carry errno; "no such route" is ESRCH as with the BSD routing socket.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ip.h"

namespace korvo::platform {

struct RouteEntry {
  IpAddress destination;
  std::uint8_t prefix = 0;
  std::optional<IpAddress> gateway;
  std::optional<std::uint32_t> interface_index;
  bool operator==(const RouteEntry&) const = default;
};

struct RoutingError {
  int os_error = 0;
  std::string message() const;  // "{strerror} (os error N)"
};

// One open handle on the routing socket.
class RoutingHandle {
 public:
  virtual ~RoutingHandle() = default;
  virtual std::expected<void, RoutingError> add(const RouteEntry& route) = 0;
  virtual std::expected<void, RoutingError> remove(const RouteEntry& route) = 0;
  // The main table of both families, in the order the system lists it.
  virtual std::expected<std::vector<RouteEntry>, RoutingError> list() = 0;
};

class RoutingSocket {
 public:
  virtual ~RoutingSocket() = default;
  virtual std::expected<std::unique_ptr<RoutingHandle>, RoutingError> open() = 0;
  // 0 when there is no such interface (as if_nametoindex).
  virtual std::uint32_t interface_index(const std::string& name) = 0;
};

// The system's routing socket.
std::shared_ptr<RoutingSocket> system_routing_socket();

}  // namespace korvo::platform
