#pragma once
// The utun device facility: a point-to-point layer-3 interface carrying bare IP packets.
// Linux: a TUN device (IFF_TUN | IFF_NO_PI) named utun%d; closing the device removes the interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/ip.h"

namespace korvo::platform {

struct TunConfig {
  std::optional<std::string> name;         // absent: the system picks the next free utun name
  std::optional<IpAddress> address;        // IPv4
  std::optional<IpAddress> destination;    // IPv4 peer address
  std::optional<IpAddress> broadcast;
  std::optional<IpAddress> netmask;
  std::uint16_t mtu = 1420;
  bool up = true;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual const std::string& name() const = 0;
  // Non-blocking descriptor for poll/epoll.
  virtual int fd() const = 0;
  // One IP packet. Errors are errno values (EAGAIN when nothing is queued).
  virtual std::expected<std::size_t, int> read(std::span<std::uint8_t> buf) = 0;
  virtual std::expected<void, int> write(std::span<const std::uint8_t> packet) = 0;
};

// Error text on failure (e.g. "Operation not permitted (os error 1)").
std::expected<std::unique_ptr<TunDevice>, std::string> create_tun_device(const TunConfig& config);

}  // namespace korvo::platform
