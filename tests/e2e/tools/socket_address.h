#pragma once
// "192.0.2.1:53" / "[2001:db8::53]:53" <-> sockaddr, for the test DNS tools.

#include <sys/socket.h>

#include <optional>
#include <string>

namespace korvo::e2e {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

std::optional<SocketAddress> parse_socket_address(const std::string& text);
std::string format_socket_address(const sockaddr_storage& address);

}  // namespace korvo::e2e
