#pragma once
// Segmentation offloads of a TUN device opened with IFF_VNET_HDR, where a 10-byte virtio-net
// header precedes every packet read or written. A read may carry a TCP or UDP super-packet of up
// to 64 KiB that the kernel left unsegmented; Splitter cuts it into the packets that go into the
// tunnel. On the way back, Coalescer merges consecutive TCP segments of one flow into one write,
// which the kernel's stack takes as one large segment. Packet work only; the device does the I/O.

#include <net/if.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "platform/tun.h"

namespace korvo::platform::offload {

inline constexpr std::size_t kVirtioHeaderSize = 10;
// Largest packet a TUN read or write carries.
inline constexpr std::size_t kMaxPacketSize = 65535;

inline constexpr std::uint8_t kNeedsCsum = 0x01;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// The header's fields; the byte order is the host's (the device is never switched to another).
struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VirtioHeader decode(const std::uint8_t* bytes);
  void encode(std::uint8_t* bytes) const;
  bool operator==(const VirtioHeader&) const = default;
};

// Internet checksum (RFC 1071). Sums are kept in the host's word order; regions added one after
// the other must each start at an even offset of the summed data, and only the last may be odd.
std::uint64_t checksum_add(const std::uint8_t* data, std::size_t size, std::uint64_t sum = 0);
// The folded ones' complement sum, as a number to store big-endian (not inverted).
std::uint16_t checksum_fold(std::uint64_t sum);
// Sum of the TCP/UDP pseudo-header of an IPv4 (v6 false) or IPv6 packet.
std::uint64_t pseudo_header_sum(const std::uint8_t* ip_packet, bool v6, std::uint8_t protocol,
                                std::size_t l4_length);
// Whether the TCP/UDP checksum of a packet whose L4 header starts at l4_offset verifies.
bool l4_checksum_valid(std::span<const std::uint8_t> packet, bool v6, std::uint8_t protocol,
                       std::size_t l4_offset);

// Cuts one packet read from the device into the packets for the tunnel.
class Splitter {
 public:
  // Takes the bytes after the virtio header; a partial checksum is completed in place. EINVAL
  // when the header does not describe a packet this device can have been given.
  std::expected<void, int> reset(const VirtioHeader& header, std::span<std::uint8_t> packet);
  bool done() const { return remaining_ == 0; }
  // The next packet: a segment written to the start of dst, or the whole packet where it lies
  // when it needs no cutting. EMSGSIZE (and nothing more of this packet) when dst is too small.
  std::expected<std::span<const std::uint8_t>, int> next(std::span<std::uint8_t> dst);

 private:
  std::span<std::uint8_t> packet_;
  std::size_t remaining_ = 0;  // packets still to hand out
  bool segmented_ = false;
  bool v6_ = false;
  bool tcp_ = false;
  std::size_t l4_offset_ = 0;
  std::size_t header_length_ = 0;  // IP and L4 headers
  std::size_t segment_size_ = 0;
  std::size_t offset_ = 0;  // payload bytes handed out so far
  std::uint32_t index_ = 0;
};

// Plans the device writes of one batch of packets: runs of consecutive TCP segments of a flow
// become one write with a GSO header, everything else one write each, in the order of each
// write's first packet. A flow's segments are merged only into its newest write, so no flow is
// ever reordered.
class Coalescer {
 public:
  struct Write {
    std::array<std::uint8_t, kVirtioHeaderSize> header{};
    std::size_t first_part = 0;  // into parts(); the header's own part comes first
    std::size_t part_count = 0;
    std::size_t head = 0;        // index of the first packet
    std::size_t packets = 1;     // packets merged into this write
  };

  // Packets are changed in place: a merged write's head gets the merged lengths and checksum.
  void plan(std::span<const std::span<std::uint8_t>> packets);
  const std::vector<Write>& writes() const { return writes_; }
  const std::vector<iovec>& parts() const { return parts_; }
  // Restores a merged write's head and calls each(index) for its packets in order, so they can
  // be written one by one when the kernel refuses the merged write.
  void unmerge(const Write& write, std::span<const std::span<std::uint8_t>> packets,
               const std::function<void(std::size_t)>& each);

 private:
  struct Item {
    std::size_t head = 0;
    std::size_t tail = 0;
    std::size_t count = 1;
    bool tcp = false;   // keyed by a TCP flow
    bool open = false;  // may take the flow's next segment
    bool v6 = false;
    bool head_checked = false;
    bool psh = false;
    std::size_t ip_header = 0;
    std::size_t tcp_header = 0;
    std::uint32_t next_seq = 0;
    std::size_t segment = 0;  // the head's payload: the size every merged segment but the last has
    std::size_t length = 0;   // of the merged packet
    std::size_t saved = 0;    // offset of the head's original headers in saved_
  };
  void finish(Item& item, std::span<const std::span<std::uint8_t>> packets);

  std::vector<Item> items_;
  std::vector<std::size_t> next_;   // next packet of the same write, per packet
  std::vector<std::size_t> table_;  // flow -> its newest item
  std::vector<std::uint8_t> saved_;  // merged heads' original headers
  std::vector<Write> writes_;
  std::vector<iovec> parts_;
};

// The ioctls used to set a device up, so tests can stand in for a kernel that refuses them.
struct TunControl {
  std::function<int(int fd, unsigned long request, void* arg)> with_pointer;
  std::function<int(int fd, unsigned long request, unsigned long value)> with_value;
  static TunControl system();
};

// Attaches fd to the interface named in ifr (TUNSETIFF) with the virtio header when `want` asks
// for it, then asks for checksum and segmentation offloads, the UDP ones only where the kernel
// has them. Falls back step by step to what the kernel accepts; errno when even a plain TUN
// device cannot be attached. ifr receives the interface's name.
std::expected<TunOffloads, int> attach_tun(int fd, ifreq& ifr, bool want, const TunControl& control);

}  // namespace korvo::platform::offload
