#pragma once
// The utun device facility: a point-to-point layer-3 interface carrying bare IP packets.
// Linux: a TUN device (IFF_TUN | IFF_NO_PI) named utun%d; closing the device removes the interface.

#include <cstdint>
#include <expected>
#include <functional>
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
  // Ask for the kernel's segmentation offloads; a device falls back to plain packets when the
  // kernel refuses them. A reader of such a device must drain pending() packets before it
  // waits for the descriptor again.
  bool offload = false;
};

// What a device got of the offloads it asked for.
struct TunOffloads {
  bool virtio_header = false;      // every read and write carries a virtio-net header
  bool tcp_segmentation = false;   // reads may hold TCP super-packets; TCP segments are merged on writes
  bool udp_segmentation = false;   // reads may hold UDP super-packets
  bool operator==(const TunOffloads&) const = default;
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

  // Batched forms, for a device whose reads and writes can carry more than one packet. The
  // defaults do one read or write per packet.

  // The next packet: written to the start of slot, or a view of the device's own buffer that
  // stays valid until the next call. A read from the device happens only when nothing of the
  // last one is left. Errors as read(); a packet the device cannot hand over whole is dropped
  // with EINVAL (malformed) or EMSGSIZE (bigger than slot).
  virtual std::expected<std::span<const std::uint8_t>, int> read_packet(std::span<std::uint8_t> slot);
  // Writes the packets in order, waiting while the device cannot take more; packets of one flow
  // may leave as one larger write. The packets' bytes may be changed. failed(errno) is called
  // once for each packet that could not be written.
  virtual void write_packets(std::span<const std::span<std::uint8_t>> packets,
                             const std::function<void(int)>& failed);
  // Packets of the last read still to be handed out by read_packet (the descriptor may not
  // signal them).
  virtual bool pending() const { return false; }
  virtual TunOffloads offloads() const { return {}; }
};

// Error text on failure (e.g. "Operation not permitted (os error 1)").
std::expected<std::unique_ptr<TunDevice>, std::string> create_tun_device(const TunConfig& config);

}  // namespace korvo::platform
