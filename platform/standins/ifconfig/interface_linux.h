#pragma once
// What the ifconfig stand-in does to an interface, over rtnetlink and the interface ioctls.
// Errors are errno values.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/ip.h"

namespace korvo::standin {

struct InterfaceAddress {
  IpAddress local;
  IpAddress peer;  // same as local unless a point-to-point destination is set
  std::uint8_t prefix = 0;
};

struct InterfaceState {
  unsigned flags = 0;  // IFF_*
  int mtu = 0;
  std::vector<InterfaceAddress> addresses;  // IPv4 first, then IPv6
};

std::expected<InterfaceState, int> interface_state(std::uint32_t index, const std::string& name);
std::expected<void, int> set_interface_up(const std::string& name, bool up);
// Adds the address, or refreshes it when it is already there (as an alias add does).
std::expected<void, int> add_address(std::uint32_t index, const IpNetwork& local,
                                     const IpAddress& peer);
// Removes the address whatever its prefix; EADDRNOTAVAIL when the interface does not have it.
std::expected<void, int> remove_address(std::uint32_t index, const IpAddress& local);

}  // namespace korvo::standin
