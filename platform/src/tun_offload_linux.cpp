#include "tun_offload_linux.h"

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace korvo::platform::offload {
namespace {

// The uapi headers of older distributions lack the UDP segmentation bits.
constexpr unsigned kTunCsum = 0x01;
constexpr unsigned kTunTso4 = 0x02;
constexpr unsigned kTunTso6 = 0x04;
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

void set_ipv4_header_checksum(std::uint8_t* ip, std::size_t header_length) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(ip, header_length))));
}

// The full checksum of an L4 header and payload whose checksum field is zero.
std::uint16_t l4_checksum(const std::uint8_t* ip, bool v6, std::uint8_t protocol, const std::uint8_t* l4,
                          std::size_t l4_length) {
  const std::uint64_t sum = checksum_add(l4, l4_length, pseudo_header_sum(ip, v6, protocol, l4_length));
  auto folded = static_cast<std::uint16_t>(~checksum_fold(sum));
  // For UDP a zero sum is sent as all ones: zero means "no checksum".
  if (folded == 0 && protocol == kProtoUdp) folded = 0xffff;
  return folded;
}

}  // namespace

VirtioHeader VirtioHeader::decode(const std::uint8_t* b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, b + 2, 2);
  std::memcpy(&h.gso_size, b + 4, 2);
  std::memcpy(&h.csum_start, b + 6, 2);
  std::memcpy(&h.csum_offset, b + 8, 2);
  return h;
}

void VirtioHeader::encode(std::uint8_t* b) const {
  b[0] = flags;
  b[1] = gso_type;
  std::memcpy(b + 2, &hdr_len, 2);
  std::memcpy(b + 4, &gso_size, 2);
  std::memcpy(b + 6, &csum_start, 2);
  std::memcpy(b + 8, &csum_offset, 2);
}

// Every packet is summed at least once on its way through, so the loop is written for the
// vectoriser (and built for AVX2 too, where the processor has it).
__attribute__((optimize("tree-vectorize"), target_clones("avx2", "default")))
std::uint64_t checksum_add(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
  // Host-order 32-bit words into a 64-bit sum: the carries collect in the upper half and are
  // folded back at the end, which gives the same result as 16-bit ones' complement addition.
  const std::size_t words = n / 4;
  std::uint64_t body = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    body += w;
  }
  sum += body;
  p += 4 * words;
  n -= 4 * words;
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    std::uint16_t w = 0;  // the odd byte is the first byte of a zero-padded word
    std::memcpy(&w, p, 1);
    sum += w;
  }
  return sum;
}

std::uint16_t checksum_fold(std::uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return ntohs(static_cast<std::uint16_t>(sum));
}

std::uint64_t pseudo_header_sum(const std::uint8_t* ip, bool v6, std::uint8_t protocol, std::size_t l4_length) {
  if (!v6) {
    const std::uint8_t tail[4] = {0, protocol, static_cast<std::uint8_t>(l4_length >> 8),
                                  static_cast<std::uint8_t>(l4_length)};
    return checksum_add(tail, sizeof tail, checksum_add(ip + 12, 8));
  }
  const std::uint8_t tail[8] = {static_cast<std::uint8_t>(l4_length >> 24), static_cast<std::uint8_t>(l4_length >> 16),
                                static_cast<std::uint8_t>(l4_length >> 8), static_cast<std::uint8_t>(l4_length),
                                0, 0, 0, protocol};
  return checksum_add(tail, sizeof tail, checksum_add(ip + 8, 32));
}

bool l4_checksum_valid(std::span<const std::uint8_t> packet, bool v6, std::uint8_t protocol,
                       std::size_t l4_offset) {
  const std::size_t l4_length = packet.size() - l4_offset;
  const std::uint64_t sum = checksum_add(packet.data() + l4_offset, l4_length,
                                         pseudo_header_sum(packet.data(), v6, protocol, l4_length));
  return checksum_fold(sum) == 0xffff;
}

// ---- Splitter ----

std::expected<void, int> Splitter::reset(const VirtioHeader& h, std::span<std::uint8_t> p) {
  packet_ = p;
  remaining_ = 0;
  segmented_ = false;
  offset_ = 0;
  index_ = 0;
  if (p.empty()) return std::unexpected(EINVAL);

  if (h.gso_type == kGsoNone) {
    if (h.flags & kNeedsCsum) {
      // The field holds the folded pseudo-header sum; summing it in with the rest completes it.
      const std::size_t start = h.csum_start;
      const std::size_t field = start + h.csum_offset;
      if (field + 2 > p.size()) return std::unexpected(EINVAL);
      auto sum = static_cast<std::uint16_t>(~checksum_fold(checksum_add(p.data() + start, p.size() - start)));
      if (sum == 0 && h.csum_offset == 6) sum = 0xffff;  // UDP
      put16(p.data() + field, sum);
    }
    remaining_ = 1;
    return {};
  }

  // Segmentation with the ECN flag was never offered to the kernel, nor legacy UDP fragmentation.
  bool tcp;
  int version;
  switch (h.gso_type) {
    case kGsoTcpV4: tcp = true, version = 4; break;
    case kGsoTcpV6: tcp = true, version = 6; break;
    case kGsoUdpL4: tcp = false, version = p[0] >> 4; break;
    default: return std::unexpected(EINVAL);
  }
  if (!(h.flags & kNeedsCsum) || h.gso_size == 0 || (p[0] >> 4) != version) return std::unexpected(EINVAL);
  const std::uint8_t protocol = tcp ? kProtoTcp : kProtoUdp;
  const std::size_t start = h.csum_start;
  if (version == 4) {
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 15) * 4;
    if (p.size() < 20 || ihl < 20 || start != ihl || p[9] != protocol) return std::unexpected(EINVAL);
  } else if (version == 6) {
    // With extension headers in between the protocol is not checked here.
    if (p.size() < 40 || start < 40 || (start == 40 && p[6] != protocol)) return std::unexpected(EINVAL);
  } else {
    return std::unexpected(EINVAL);
  }
  if (h.csum_offset != (tcp ? 16 : 6)) return std::unexpected(EINVAL);
  // The kernel's hdr_len is only a hint (on the forwarding path it is the first buffer's
  // length): take the L4 header's own length.
  if (tcp) {
    if (start + 20 > p.size()) return std::unexpected(EINVAL);
    const std::size_t tcp_header = static_cast<std::size_t>(p[start + 12] >> 4) * 4;
    if (tcp_header < 20) return std::unexpected(EINVAL);
    header_length_ = start + tcp_header;
  } else {
    header_length_ = start + 8;
  }
  if (header_length_ >= p.size()) return std::unexpected(EINVAL);
  const std::size_t payload = p.size() - header_length_;
  segment_size_ = h.gso_size;
  remaining_ = (payload + segment_size_ - 1) / segment_size_;
  segmented_ = true;
  v6_ = version == 6;
  tcp_ = tcp;
  l4_offset_ = start;
  return {};
}

std::expected<std::span<const std::uint8_t>, int> Splitter::next(std::span<std::uint8_t> dst) {
  if (remaining_ == 0) return std::unexpected(EINVAL);
  if (!segmented_) {
    remaining_ = 0;
    return std::span<const std::uint8_t>(packet_);
  }
  const std::size_t payload_total = packet_.size() - header_length_;
  const std::size_t length = std::min(segment_size_, payload_total - offset_);
  const std::size_t total = header_length_ + length;
  if (total > dst.size()) {
    remaining_ = 0;
    return std::unexpected(EMSGSIZE);
  }
  const std::uint8_t* in = packet_.data();
  std::uint8_t* out = dst.data();
  std::memcpy(out, in, header_length_);
  std::memcpy(out + header_length_, in + header_length_ + offset_, length);
  const bool last = remaining_ == 1;

  if (!v6_) {
    put16(out + 2, total);
    put16(out + 4, static_cast<std::uint16_t>(be16(in + 4) + index_));
    set_ipv4_header_checksum(out, l4_offset_);
  } else {
    // The whole rest of the packet, extension headers included.
    put16(out + 4, total - 40);
  }
  std::uint8_t* l4 = out + l4_offset_;
  const std::size_t l4_length = total - l4_offset_;
  if (tcp_) {
    put32(l4 + 4, be32(in + l4_offset_ + 4) + static_cast<std::uint32_t>(offset_));
    if (!last) l4[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    l4[16] = l4[17] = 0;
    put16(l4 + 16, l4_checksum(out, v6_, kProtoTcp, l4, l4_length));
  } else {
    put16(l4 + 4, l4_length);
    l4[6] = l4[7] = 0;
    put16(l4 + 6, l4_checksum(out, v6_, kProtoUdp, l4, l4_length));
  }
  offset_ += length;
  ++index_;
  --remaining_;
  return std::span<const std::uint8_t>(out, total);
}

// ---- Coalescer ----

namespace {

// What the merge rules need to know of a packet.
struct TcpView {
  bool keyed = false;      // a TCP packet whose flow is known
  bool candidate = false;  // may be merged
  bool barrier = false;    // may belong to any TCP flow (a fragment, extension headers)
  bool v6 = false;
  std::size_t ip_header = 0;
  std::size_t tcp_header = 0;
  std::size_t payload = 0;
};

TcpView classify(std::span<const std::uint8_t> p) {
  TcpView v;
  const std::size_t n = p.size();
  if (n < 20) return v;
  std::size_t l4 = 0;
  bool lengths_match = false;
  if ((p[0] >> 4) == 4) {
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 15) * 4;
    if (ihl < 20 || n < ihl || p[9] != kProtoTcp) return v;
    if (be16(p.data() + 6) & 0x3fff) {  // more fragments, or a fragment offset
      v.barrier = true;
      return v;
    }
    l4 = ihl;
    // Packets with IP options are never merged.
    lengths_match = ihl == 20 && be16(p.data() + 2) == n;
  } else if ((p[0] >> 4) == 6) {
    if (n < 40) return v;
    const std::uint8_t next = p[6];
    if (next != kProtoTcp) {
      // UDP, ICMPv6 and "no next header" end the chain; anything else may lead to TCP.
      v.barrier = next != kProtoUdp && next != 58 && next != 59;
      return v;
    }
    v.v6 = true;
    l4 = 40;
    lengths_match = be16(p.data() + 4) + 40u == n;
  } else {
    return v;
  }
  if (n < l4 + 20) {
    v.barrier = true;
    return v;
  }
  v.keyed = true;
  v.ip_header = l4;
  v.tcp_header = static_cast<std::size_t>(p[l4 + 12] >> 4) * 4;
  if (v.tcp_header < 20 || l4 + v.tcp_header > n) return v;
  v.payload = n - l4 - v.tcp_header;
  const std::uint8_t flags = p[l4 + 13];
  const bool reserved_clear = (p[l4 + 12] & 0x0f) == 0;
  v.candidate = lengths_match && reserved_clear && (flags == kTcpAck || flags == (kTcpAck | kTcpPsh)) &&
                v.payload > 0;
  return v;
}

bool same_flow(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const TcpView& va,
               std::size_t a_ip_header) {
  if (((a[0] >> 4) == 6) != va.v6) return false;
  if (va.v6) {
    if (std::memcmp(a.data() + 8, b.data() + 8, 32) != 0) return false;
  } else if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) {
    return false;
  }
  return std::memcmp(a.data() + a_ip_header, b.data() + va.ip_header, 4) == 0;
}

std::size_t flow_hash(std::span<const std::uint8_t> p, const TcpView& v) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](const std::uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ull;
  };
  if (v.v6) mix(p.data() + 8, 32);
  else mix(p.data() + 12, 8);
  mix(p.data() + v.ip_header, 4);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

void Coalescer::plan(std::span<const std::span<std::uint8_t>> packets) {
  items_.clear();
  writes_.clear();
  parts_.clear();
  saved_.clear();
  next_.assign(packets.size(), kNone);

  // The newest item of each flow, in a small open-addressing table.
  std::size_t slots = 16;
  while (slots < packets.size() * 2) slots *= 2;
  std::vector<std::size_t>& table = table_;
  table.assign(slots, kNone);
  // Items before this index take nothing more (a packet of unknown flow came after them).
  std::size_t barrier = 0;

  auto find = [&](std::span<const std::uint8_t> p, const TcpView& v) -> std::size_t* {
    for (std::size_t s = flow_hash(p, v) & (slots - 1);; s = (s + 1) & (slots - 1)) {
      std::size_t& slot = table[s];
      if (slot == kNone) return &slot;
      const Item& it = items_[slot];
      if (same_flow(packets[it.head], p, v, it.ip_header)) return &slot;
    }
  };

  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::span<const std::uint8_t> p = packets[i];
    const TcpView v = classify(p);
    if (v.barrier) barrier = items_.size();
    if (!v.keyed) {
      Item lone;
      lone.head = lone.tail = i;
      items_.push_back(lone);
      continue;
    }
    std::size_t* slot = find(p, v);
    bool packet_bad = false;
    if (v.candidate && *slot != kNone && *slot >= barrier) {
      Item& it = items_[*slot];
      const auto h = std::span<const std::uint8_t>(packets[it.head]);
      const std::uint8_t* th = h.data() + it.ip_header;
      const std::uint8_t* tp = p.data() + v.ip_header;
      const bool ip_alike = it.v6 ? std::memcmp(h.data(), p.data(), 4) == 0 && h[7] == p[7]
                                  : h[1] == p[1] && h[6] == p[6] && h[7] == p[7] && h[8] == p[8];
      const std::size_t limit = it.v6 ? kMaxPacketSize + 40 : kMaxPacketSize;
      if (it.open && it.v6 == v.v6 && ip_alike && it.tcp_header == v.tcp_header &&
          std::memcmp(th + 20, tp + 20, v.tcp_header - 20) == 0 &&  // options, timestamps included
          std::memcmp(th + 8, tp + 8, 4) == 0 &&                    // acknowledgement number
          std::memcmp(th + 14, tp + 14, 2) == 0 &&                  // window
          be32(tp + 4) == it.next_seq && v.payload <= it.segment && it.length + v.payload <= limit) {
        // A merged packet goes up marked as checksummed, so the kernel would never look again.
        if (!it.head_checked) {
          it.head_checked = l4_checksum_valid(h, it.v6, kProtoTcp, it.ip_header);
          if (!it.head_checked) it.open = false;
        }
        if (it.open && !(packet_bad = !l4_checksum_valid(p, v.v6, kProtoTcp, v.ip_header))) {
          next_[it.tail] = i;
          it.tail = i;
          ++it.count;
          it.length += v.payload;
          it.next_seq += static_cast<std::uint32_t>(v.payload);
          if (v.payload < it.segment) it.open = false;  // a short segment can only be the last
          if (tp[13] & kTcpPsh) {
            it.psh = true;
            it.open = false;
          }
          continue;
        }
      }
    }
    Item item;
    item.head = item.tail = i;
    item.tcp = true;
    item.v6 = v.v6;
    item.ip_header = v.ip_header;
    item.tcp_header = v.tcp_header;
    item.segment = v.payload;
    item.length = p.size();
    item.open = v.candidate && !packet_bad && !(p[v.ip_header + 13] & kTcpPsh);
    item.head_checked = false;
    if (item.open) item.next_seq = be32(p.data() + v.ip_header + 4) + static_cast<std::uint32_t>(v.payload);
    *slot = items_.size();
    items_.push_back(item);
  }

  writes_.reserve(items_.size());
  for (Item& it : items_) {
    Write w;
    w.head = it.head;
    w.packets = it.count;
    if (it.count > 1) finish(it, packets);
    writes_.push_back(w);
  }
  // Parts last: the writes' header bytes no longer move.
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    Write& w = writes_[k];
    w.first_part = parts_.size();
    if (it.count > 1) {
      VirtioHeader h;
      h.flags = kNeedsCsum;
      h.gso_type = it.v6 ? kGsoTcpV6 : kGsoTcpV4;
      h.hdr_len = static_cast<std::uint16_t>(it.ip_header + it.tcp_header);
      h.gso_size = static_cast<std::uint16_t>(it.segment);
      h.csum_start = static_cast<std::uint16_t>(it.ip_header);
      h.csum_offset = 16;
      h.encode(w.header.data());
    }
    parts_.push_back({w.header.data(), kVirtioHeaderSize});
    parts_.push_back({packets[it.head].data(), packets[it.head].size()});
    const std::size_t headers = it.ip_header + it.tcp_header;
    for (std::size_t m = next_[it.head]; m != kNone; m = next_[m]) {
      parts_.push_back({packets[m].data() + headers, packets[m].size() - headers});
    }
    w.part_count = parts_.size() - w.first_part;
  }
}

void Coalescer::finish(Item& it, std::span<const std::span<std::uint8_t>> packets) {
  std::uint8_t* h = packets[it.head].data();
  const std::size_t headers = it.ip_header + it.tcp_header;
  it.saved = saved_.size();
  saved_.insert(saved_.end(), h, h + headers);
  if (it.v6) {
    put16(h + 4, it.length - 40);
  } else {
    put16(h + 2, it.length);
    set_ipv4_header_checksum(h, it.ip_header);
  }
  std::uint8_t* th = h + it.ip_header;
  if (it.psh) th[13] |= kTcpPsh;
  // A partial checksum: the kernel adds the segments' bytes to the pseudo-header sum.
  put16(th + 16, checksum_fold(pseudo_header_sum(h, it.v6, kProtoTcp, it.length - it.ip_header)));
}

void Coalescer::unmerge(const Write& w, std::span<const std::span<std::uint8_t>> packets,
                        const std::function<void(std::size_t)>& each) {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.head == w.head; });
  if (it != items_.end() && it->count > 1) {
    std::memcpy(packets[it->head].data(), saved_.data() + it->saved, it->ip_header + it->tcp_header);
  }
  for (std::size_t m = w.head; m != kNone; m = next_[m]) each(m);
}

// ---- Device set-up ----

TunControl TunControl::system() {
  return {[](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
          [](int fd, unsigned long request, unsigned long value) { return ::ioctl(fd, request, value); }};
}

std::expected<TunOffloads, int> attach_tun(int fd, ifreq& ifr, bool want, const TunControl& control) {
  TunOffloads got;
  ifreq request = ifr;
  if (want) {
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    got.virtio_header = control.with_pointer(fd, TUNSETIFF, &request) == 0;
  }
  if (!got.virtio_header) {
    request = ifr;
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (control.with_pointer(fd, TUNSETIFF, &request) != 0) return std::unexpected(errno);
  }
  ifr = request;
  if (!got.virtio_header) return got;
  // TSO and USO bits are only taken together with the checksum bit, and the two USO bits only
  // together (kernels before 6.2 refuse them).
  constexpr unsigned kTcp = kTunCsum | kTunTso4 | kTunTso6;
  if (control.with_value(fd, TUNSETOFFLOAD, kTcp | kTunUso4 | kTunUso6) == 0) {
    got.tcp_segmentation = got.udp_segmentation = true;
  } else if (control.with_value(fd, TUNSETOFFLOAD, kTcp) == 0) {
    got.tcp_segmentation = true;
  }
  return got;
}

}  // namespace korvo::platform::offload
