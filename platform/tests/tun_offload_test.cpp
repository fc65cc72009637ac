// Segmentation offloads of the TUN device: cutting super-packets, merging TCP segments, the
// device's reads and writes over a stand-in descriptor and the fallbacks when the kernel refuses.

#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tun_linux.h"
#include "tun_offload_linux.h"

namespace korvo::platform::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- A reference checksum, written the plain way: big-endian 16-bit words, folded at the end.

std::uint32_t ref_sum(const std::uint8_t* d, std::size_t n, std::uint32_t s = 0) {
  // Adds big-endian 16-bit words to s without folding, so sums can be chained, for example
  // pseudo-header first and then the segment. An odd last byte is the high half of a word. For
  // 70000 bytes, at most 35000 words of 0xffff are added, so the uint32_t does not overflow.
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (n % 2) s += static_cast<std::uint32_t>(d[n - 1] << 8);
  return s;
}
// Folds carries without complementing. A packet with a correct checksum folds to 0xffff.
std::uint16_t ref_fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
bool v6_of(const Bytes& p) { return (p[0] >> 4) == 6; }
// Pseudo-header sum: source and destination addresses (32 bytes at offset 8 for IPv6, 8 bytes at
// offset 12 for IPv4), plus the protocol and the L4 length split into two 16-bit halves.
std::uint32_t ref_pseudo(const Bytes& p, std::uint8_t protocol, std::size_t l4_length) {
  const bool v6 = v6_of(p);
  std::uint32_t s = v6 ? ref_sum(p.data() + 8, 32) : ref_sum(p.data() + 12, 8);
  return s + protocol + static_cast<std::uint32_t>(l4_length >> 16) + static_cast<std::uint32_t>(l4_length & 0xffff);
}
// IPv6 packets here carry at most one extension header: destination options of 8 bytes.
std::size_t l4_offset(const Bytes& p) {
  // Next header 60 means the single 8-byte destination-options header added by
  // with_destination_options. For IPv4 the IHL nibble counts 4-byte words: 0x45 gives 20, 0x46
  // gives 24.
  if (v6_of(p)) return p[6] == 60 ? 48 : 40;
  return static_cast<std::size_t>(p[0] & 15) * 4;
}
// With a correct checksum field, the segment together with its pseudo-header sums to 0xffff.
bool ref_l4_valid(const Bytes& p, std::uint8_t protocol) {
  const std::size_t l4 = l4_offset(p);
  return ref_fold(ref_sum(p.data() + l4, p.size() - l4, ref_pseudo(p, protocol, p.size() - l4))) == 0xffff;
}
// IPv6 has no header checksum, so only IPv4 headers are checked.
bool ref_ip_valid(const Bytes& p) { return v6_of(p) || ref_fold(ref_sum(p.data(), l4_offset(p))) == 0xffff; }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2);
}
// Takes a uint32_t and stores its low 16 bits, so callers can pass sums and casts directly.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// ---- Packet builders.

Bytes with_destination_options(Bytes p) {
  // IPv6 input only. The old next-header value moves into the first byte of an 8-byte header
  // inserted after the fixed 40-byte header. The fixed header then points to it (60), and the
  // payload length grows by 8. The L4 checksum stays valid because the pseudo-header uses the L4
  // length, not the IPv6 payload length.
  const std::uint8_t protocol = p[6];
  p.insert(p.begin() + 40, {protocol, 0, 1, 4, 0, 0, 0, 0});
  p[6] = 60;
  put16(p.data() + 4, be16(p.data() + 4) + 8u);
  return p;
}

struct Flow {
  bool v6 = false;
  // Last byte of the source address. The destination built by ip_header always ends in 1.
  std::uint8_t src_last = 2;
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5201;
};

struct Tcp {
  Flow flow;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 512;
  Bytes options;              // a multiple of 4 bytes
  // Payload bytes come from fill_byte, keyed by seq.
  std::size_t payload = 100;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint16_t ip_id = 1;
  Bytes ip_options;           // IPv4 only, a multiple of 4 bytes
  std::uint16_t frag = 0x4000;  // DF
};

// Twelve bytes, a multiple of 4 as Tcp::options requires. The "other timestamp" merge case changes
// byte 7.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};

// Builds only the IP header for an L4 part of l4_length bytes. IPv6: 40 bytes with payload length
// l4_length; id, options and the fragment field are ignored. IPv4: 20 bytes plus options, total
// length ihl + l4_length, and a header checksum computed last. Example: 4 option bytes give ihl 24
// and a first byte of 0x46.
Bytes ip_header(const Flow& f, std::uint8_t protocol, std::size_t l4_length, std::uint8_t ttl, std::uint8_t tos,
                std::uint16_t id, const Bytes& ip_options, std::uint16_t frag) {
  Bytes p;
  if (f.v6) {
    p = {0x60, 0, 0, 0, 0, 0, protocol, ttl};
    put16(p.data() + 4, static_cast<std::uint32_t>(l4_length));
    // The traffic class straddles the first two bytes: tos 1 gives 0x60 and 0x10.
    p[0] |= static_cast<std::uint8_t>(tos >> 4);
    p[1] = static_cast<std::uint8_t>(tos << 4);
    for (int side = 0; side < 2; ++side) {
      Bytes a = {0xfd, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(side ? 1 : f.src_last)};
      p.insert(p.end(), a.begin(), a.end());
    }
    return p;
  }
  const std::size_t ihl = 20 + ip_options.size();
  p = {static_cast<std::uint8_t>(0x40 | ihl / 4), tos, 0, 0, 0, 0, 0, 0, ttl, protocol, 0, 0,
       10, 64, 0, f.src_last, 10, 64, 0, 1};
  put16(p.data() + 2, static_cast<std::uint32_t>(ihl + l4_length));
  put16(p.data() + 4, id);
  put16(p.data() + 6, frag);
  p.insert(p.end(), ip_options.begin(), ip_options.end());
  // The checksum field is still zero here, so summing the whole header yields the correct value.
  put16(p.data() + 10, static_cast<std::uint16_t>(~ref_fold(ref_sum(p.data(), ihl))));
  return p;
}

// Depends only on seq + i, so a given stream byte has the same value however the stream is cut.
// For example, byte 0 of a segment starting 1400 bytes later equals byte 1400 of the super-packet,
// which lets split and merge results be compared byte for byte.
std::uint8_t fill_byte(std::size_t i, std::uint32_t seq) { return static_cast<std::uint8_t>((seq + i) * 7 + 3); }

// A TCP packet with valid checksums, or with the partial checksum a super-packet carries.
Bytes tcp_packet(const Tcp& t, bool partial = false) {
  // With partial, the checksum field holds the folded, uncomplemented pseudo-header sum, the form
  // a device gets when the checksum is left to it. Otherwise it holds the full complemented
  // checksum.
  const std::size_t tcp_header = 20 + t.options.size();
  const std::size_t l4_length = tcp_header + t.payload;
  Bytes p = ip_header(t.flow, 6, l4_length, t.ttl, t.tos, t.ip_id, t.ip_options, t.frag);
  const std::size_t l4 = p.size();
  p.resize(l4 + l4_length);
  std::uint8_t* th = p.data() + l4;
  put16(th, t.flow.sport);
  put16(th + 2, t.flow.dport);
  put32(th + 4, t.seq);
  put32(th + 8, t.ack);
  // The data offset in 4-byte words goes in the high nibble: 32 header bytes give 0x80.
  th[12] = static_cast<std::uint8_t>(tcp_header / 4 << 4);
  th[13] = t.flags;
  put16(th + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), th + 20);
  for (std::size_t i = 0; i < t.payload; ++i) th[tcp_header + i] = fill_byte(i, t.seq);
  const std::uint32_t pseudo = ref_pseudo(p, 6, l4_length);
  put16(th + 16, partial ? ref_fold(pseudo) : static_cast<std::uint16_t>(~ref_fold(ref_sum(th, l4_length, pseudo))));
  return p;
}

// Always DF and TTL 64. The checksum field follows the same partial rule as tcp_packet.
Bytes udp_packet(const Flow& f, std::size_t payload, bool partial = false, std::uint16_t id = 1) {
  const std::size_t l4_length = 8 + payload;
  Bytes p = ip_header(f, 17, l4_length, 64, 0, id, {}, 0x4000);
  const std::size_t l4 = p.size();
  p.resize(l4 + l4_length);
  std::uint8_t* uh = p.data() + l4;
  put16(uh, f.sport);
  put16(uh + 2, f.dport);
  put16(uh + 4, static_cast<std::uint32_t>(l4_length));
  for (std::size_t i = 0; i < payload; ++i) uh[8 + i] = fill_byte(i, 0);
  const std::uint32_t pseudo = ref_pseudo(p, 17, l4_length);
  put16(uh + 6, partial ? ref_fold(pseudo) : static_cast<std::uint16_t>(~ref_fold(ref_sum(uh, l4_length, pseudo))));
  return p;
}

// csum_start is the L4 offset and csum_offset is the checksum field inside the L4 header: 16 for
// TCP, 6 for UDP. The GSO type comes from the protocol and the IP version.
VirtioHeader gso_header(const Bytes& super, bool tcp, std::uint16_t segment) {
  VirtioHeader h;
  h.flags = kNeedsCsum;
  h.gso_type = tcp ? (v6_of(super) ? kGsoTcpV6 : kGsoTcpV4) : kGsoUdpL4;
  h.csum_start = static_cast<std::uint16_t>(l4_offset(super));
  h.csum_offset = tcp ? 16 : 6;
  h.hdr_len = 999;  // only a hint; the splitter must not use it
  h.gso_size = segment;
  return h;
}

// Each segment is written into the same dst slot, so it is copied before the next call overwrites
// it. A failing next is reported and ends the loop.
std::vector<Bytes> split_all(Splitter& s, std::size_t slot = 2048) {
  std::vector<Bytes> out;
  Bytes dst(slot);
  while (!s.done()) {
    auto r = s.next(dst);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) break;
    out.emplace_back(r->begin(), r->end());
  }
  return out;
}

// ---- The checksum itself, against the plain reference, over every tail length and in parts.

TEST(TunChecksum, MatchesTheReferenceForEveryLengthAndSplit) {
  Bytes data(70000);
  std::uint32_t x = 12345;
  // Pseudo-random bytes from a linear congruential step, taking the bits above 16 of each state.
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::vector<std::size_t> lengths;
  // Every small length, odd and even, plus lengths near 1420, at the 16-bit limit and at 70000.
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n : {1419u, 1420u, 65535u, 70000u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const std::uint16_t expected = ref_fold(ref_sum(data.data(), n));
    EXPECT_EQ(checksum_fold(checksum_add(data.data(), n)), expected) << n;
    // Summed in two parts split at an even offset, as headers and payload are.
    const std::size_t half = n / 2 & ~std::size_t{1};
    EXPECT_EQ(checksum_fold(checksum_add(data.data() + half, n - half, checksum_add(data.data(), half))), expected) << n;
  }
  // All ones: the largest sums fold without losing a carry.
  Bytes ones(65535, 0xff);
  EXPECT_EQ(checksum_fold(checksum_add(ones.data(), ones.size())), ref_fold(ref_sum(ones.data(), ones.size())));
}

// ---- Splitting.

TEST(TunSplit, SuperPacketsBecomeSegmentsWithValidHeadersAndChecksums) {
  struct Case {
    const char* name;
    Bytes super;
    bool tcp;
    std::uint16_t segment;
    std::vector<std::size_t> payloads;
  };
  Tcp v4;
  v4.options = kTimestamps;
  v4.payload = 3000;
  v4.flags = 0x19;  // FIN PSH ACK: kept on the last segment only
  // Three segments carry IDs 0xfffe, 0xffff and 0x0000.
  v4.ip_id = 0xfffe;  // wraps
  // 0xfffffc00 is 1024 below 2^32, so the second segment's seq wraps to 376.
  v4.seq = 0xfffffc00;  // wraps
  Tcp v6 = v4;
  v6.flow.v6 = true;
  // 2800 bytes splits evenly into two 1400-byte segments. 0x18 is PSH ACK.
  v6.payload = 2800;
  v6.flags = 0x18;
  Tcp single = v4;
  single.payload = 900;
  const Case cases[] = {
      {"tcp4 options, last short", tcp_packet(v4, true), true, 1400, {1400, 1400, 200}},
      {"tcp6 options, even", tcp_packet(v6, true), true, 1400, {1400, 1400}},
      {"tcp6 behind an extension header", with_destination_options(tcp_packet(v6, true)), true, 1000, {1000, 1000, 800}},
      {"tcp4 shorter than one segment", tcp_packet(single, true), true, 1400, {900}},
      {"udp4 uso", udp_packet(Flow{}, 2500, true), false, 1000, {1000, 1000, 500}},
      {"udp6 uso", udp_packet(Flow{.v6 = true}, 1200, true), false, 1200, {1200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes super = c.super;
    Splitter s;
    ASSERT_TRUE(s.reset(gso_header(super, c.tcp, c.segment), super).has_value());
    const auto segments = split_all(s);
    ASSERT_EQ(segments.size(), c.payloads.size());
    const std::size_t l4 = l4_offset(super);
    // Header bytes repeated in every segment: the L4 offset plus the TCP data offset times 4 (20 +
    // 12 with timestamps), or 8 for UDP.
    const std::size_t headers = l4 + (c.tcp ? static_cast<std::size_t>(super[l4 + 12] >> 4) * 4 : 8);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& seg = segments[i];
      ASSERT_EQ(seg.size(), headers + c.payloads[i]);
      EXPECT_TRUE(ref_ip_valid(seg));
      EXPECT_TRUE(ref_l4_valid(seg, c.tcp ? 6 : 17));
      if (v6_of(seg)) {
        EXPECT_EQ(be16(seg.data() + 4), seg.size() - 40);
      } else {
        EXPECT_EQ(be16(seg.data() + 2), seg.size());
        // The IPv4 ID rises by one per segment, cast to 16 bits so it wraps.
        EXPECT_EQ(be16(seg.data() + 4), static_cast<std::uint16_t>(be16(super.data() + 4) + i));
      }
      const bool last = i + 1 == segments.size();
      if (c.tcp) {
        // The sequence number is the super-packet's plus the payload bytes before this segment,
        // mod 2^32.
        EXPECT_EQ(be32(seg.data() + l4 + 4), be32(super.data() + l4 + 4) + static_cast<std::uint32_t>(offset));
        // ~0x09 clears FIN and PSH on every segment but the last: 0x19 becomes 0x10.
        EXPECT_EQ(seg[l4 + 13], last ? super[l4 + 13] : (super[l4 + 13] & ~0x09));
        // Options (timestamps) and everything else of the TCP header but seq, flags and checksum.
        EXPECT_TRUE(std::equal(seg.begin() + l4 + 20, seg.begin() + headers, super.begin() + l4 + 20));
        // Bytes 8-11 are the acknowledgment number, copied unchanged.
        EXPECT_TRUE(std::equal(seg.begin() + l4 + 8, seg.begin() + l4 + 12, super.begin() + l4 + 8));
      } else {
        EXPECT_EQ(be16(seg.data() + l4 + 4), 8 + c.payloads[i]);
      }
      // The payload of segment i is the super-packet's payload at the running offset.
      EXPECT_TRUE(std::equal(seg.begin() + headers, seg.end(), super.begin() + headers + offset));
      offset += c.payloads[i];
    }
  }
}

TEST(TunSplit, PlainPacketsPassWholeAndPartialChecksumsAreCompleted) {
  // No header: the packet is handed over where it lies, unchanged.
  Bytes plain = tcp_packet(Tcp{});
  const Bytes before = plain;
  Splitter s;
  ASSERT_TRUE(s.reset(VirtioHeader{}, plain).has_value());
  // An empty destination is enough because nothing is copied: the result points into the input.
  auto r = s.next({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data(), plain.data());
  EXPECT_EQ(Bytes(r->begin(), r->end()), before);
  EXPECT_TRUE(s.done());

  // A partial checksum (the kernel left the sum to the device) is completed in place.
  for (bool tcp : {true, false}) {
    Bytes partial = tcp ? tcp_packet(Tcp{}, true) : udp_packet(Flow{}, 333, true);
    VirtioHeader h;
    h.flags = kNeedsCsum;
    h.csum_start = static_cast<std::uint16_t>(l4_offset(partial));
    h.csum_offset = tcp ? 16 : 6;
    ASSERT_TRUE(s.reset(h, partial).has_value());
    // The partial checksum is completed in place, so no slot is needed either.
    ASSERT_TRUE(s.next({}).has_value());
    EXPECT_TRUE(ref_l4_valid(partial, tcp ? 6 : 17)) << tcp;
  }

  // A UDP sum that comes out as zero goes out as all ones (zero would mean "no checksum").
  Bytes udp = udp_packet(Flow{}, 64);
  const std::size_t l4 = l4_offset(udp);
  // A payload word equal to the checksum the packet has with that word zero.
  udp[l4 + 8] = udp[l4 + 9] = 0;
  put16(udp.data() + l4 + 6, 0);
  const std::uint16_t full =
      static_cast<std::uint16_t>(~ref_fold(ref_sum(udp.data() + l4, udp.size() - l4, ref_pseudo(udp, 17, udp.size() - l4))));
  // With the word set to full, which is ~S, the data sums to S + ~S = 0xffff, whose complement is
  // 0.
  put16(udp.data() + l4 + 8, full);
  // The checksum field gets the partial pseudo-header sum, as in a packet handed over for
  // completion.
  put16(udp.data() + l4 + 6, ref_fold(ref_pseudo(udp, 17, udp.size() - l4)));
  VirtioHeader h;
  h.flags = kNeedsCsum;
  h.csum_start = static_cast<std::uint16_t>(l4);
  h.csum_offset = 6;
  ASSERT_TRUE(s.reset(h, udp).has_value());
  ASSERT_TRUE(s.next({}).has_value());
  EXPECT_EQ(be16(udp.data() + l4 + 6), 0xffff);
  EXPECT_TRUE(ref_l4_valid(udp, 17));
}

TEST(TunSplit, HeadersThatDoNotDescribeThePacketAreRefused) {
  Tcp t;
  t.payload = 3000;
  const Bytes tcp4 = tcp_packet(t, true);
  t.flow.v6 = true;
  const Bytes tcp6 = tcp_packet(t, true);
  const Bytes udp4 = udp_packet(Flow{}, 2000, true);
  struct Case {
    const char* name;
    Bytes packet;
    std::function<void(VirtioHeader&, Bytes&)> spoil;
  };
  const Case cases[] = {
      {"legacy UDP fragmentation", tcp4, [](VirtioHeader& h, Bytes&) { h.gso_type = 3; }},
      {"unknown type", tcp4, [](VirtioHeader& h, Bytes&) { h.gso_type = 9; }},
      {"ECN flag (never offered)", tcp4, [](VirtioHeader& h, Bytes&) { h.gso_type |= kGsoEcn; }},
      {"TCPv4 type on IPv6", tcp6, [](VirtioHeader& h, Bytes&) { h.gso_type = kGsoTcpV4; }},
      {"TCPv6 type on IPv4", tcp4, [](VirtioHeader& h, Bytes&) { h.gso_type = kGsoTcpV6; }},
      {"no partial checksum", tcp4, [](VirtioHeader& h, Bytes&) { h.flags = 0; }},
      {"zero segment size", tcp4, [](VirtioHeader& h, Bytes&) { h.gso_size = 0; }},
      {"L4 start inside the IP header", tcp4, [](VirtioHeader& h, Bytes&) { h.csum_start = 16; }},
      {"L4 start past the IP header", tcp4, [](VirtioHeader& h, Bytes&) { h.csum_start = 24; }},
      {"checksum offset of UDP on TCP", tcp4, [](VirtioHeader& h, Bytes&) { h.csum_offset = 6; }},
      {"checksum offset of TCP on UDP", udp4, [](VirtioHeader& h, Bytes&) { h.csum_offset = 16; }},
      {"UDP type on a TCP packet", tcp4, [](VirtioHeader& h, Bytes&) { h.gso_type = kGsoUdpL4, h.csum_offset = 6; }},
      {"TCP data offset below 5", tcp4, [](VirtioHeader&, Bytes& p) { p[20 + 12] = 0x40; }},
      {"headers only", tcp4, [](VirtioHeader&, Bytes& p) { p.resize(40); }},
      {"cut inside the TCP header", tcp4, [](VirtioHeader&, Bytes& p) { p.resize(30); }},
      {"not IP", tcp4, [](VirtioHeader&, Bytes& p) { p[0] = 0x55; }},
      {"empty", tcp4, [](VirtioHeader&, Bytes& p) { p.clear(); }},
      {"partial checksum field past the end", tcp4,
       [](VirtioHeader& h, Bytes&) { h = VirtioHeader{}, h.flags = kNeedsCsum, h.csum_start = 20, h.csum_offset = 4000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    // Picks TCP from the protocol byte: offset 9 for IPv4 and offset 6 for IPv6. The header is
    // built before spoil runs, so it still describes the unspoiled packet.
    VirtioHeader h = gso_header(packet, packet[9] == 6 || packet[6] == 6, 1400);
    c.spoil(h, packet);
    Splitter s;
    auto r = s.reset(h, packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EINVAL);
    // A refused reset leaves nothing to hand out.
    EXPECT_TRUE(s.done());
  }
}

// Each segment needs 40 header bytes plus 1400 payload bytes, which does not fit the 1000-byte
// slot. The first next fails with EMSGSIZE and the remaining segments are dropped with it.
TEST(TunSplit, SegmentBiggerThanTheSlotDropsTheRest) {
  Tcp t;
  t.payload = 4000;
  Bytes super = tcp_packet(t, true);
  Splitter s;
  ASSERT_TRUE(s.reset(gso_header(super, true, 1400), super).has_value());
  Bytes dst(1000);
  auto r = s.next(dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EMSGSIZE);
  EXPECT_TRUE(s.done());
}

// ---- Merging.

struct Batch {
  std::vector<Bytes> packets;
  // The spans point into packets, which must not be resized or reallocated while the spans are in
  // use.
  std::vector<std::span<std::uint8_t>> spans() {
    std::vector<std::span<std::uint8_t>> out;
    for (auto& p : packets) out.emplace_back(p);
    return out;
  }
};

// The bytes of every planned write: the virtio header and the packet it carries.
std::vector<std::pair<VirtioHeader, Bytes>> written(const Coalescer& c) {
  // Joins each write's iovec parts, part_count of them starting at first_part. It then splits off
  // the leading virtio header, giving exactly what the descriptor would receive.
  std::vector<std::pair<VirtioHeader, Bytes>> out;
  for (const auto& w : c.writes()) {
    Bytes all;
    for (std::size_t i = 0; i < w.part_count; ++i) {
      const iovec& part = c.parts()[w.first_part + i];
      const auto* b = static_cast<const std::uint8_t*>(part.iov_base);
      all.insert(all.end(), b, b + part.iov_len);
    }
    out.emplace_back(VirtioHeader::decode(all.data()), Bytes(all.begin() + kVirtioHeaderSize, all.end()));
  }
  return out;
}

// A run of segments of one flow, as a sender's TSO would have cut them.
std::vector<Bytes> segments(Tcp t, const std::vector<std::size_t>& payloads) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Tcp s = t;
    s.payload = payloads[i];
    s.ip_id = static_cast<std::uint16_t>(t.ip_id + i);
    if (i + 1 < payloads.size()) s.flags &= static_cast<std::uint8_t>(~0x08);
    out.push_back(tcp_packet(s));
    t.seq += static_cast<std::uint32_t>(payloads[i]);
  }
  return out;
}

TEST(TunMerge, ConsecutiveSegmentsOfAFlowBecomeOneWriteThatSplitsBackIntoThem) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Tcp t;
    t.flow.v6 = v6;
    t.options = kTimestamps;
    t.flags = 0x18;  // the last one pushes
    t.seq = 0xfffff000;
    const auto originals = segments(t, {1388, 1388, 1388, 600});
    Batch b{originals};
    Coalescer c;
    auto spans = b.spans();
    c.plan(spans);
    const auto writes = written(c);
    ASSERT_EQ(writes.size(), 1u);
    const auto& [h, merged] = writes[0];
    const std::size_t ip = v6 ? 40 : 20;
    EXPECT_EQ(h.flags, kNeedsCsum);
    EXPECT_EQ(h.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(h.gso_size, 1388);
    EXPECT_EQ(h.csum_start, ip);
    EXPECT_EQ(h.csum_offset, 16);
    // Headers are counted once: IP plus 20 TCP bytes plus 12 option bytes.
    EXPECT_EQ(h.hdr_len, ip + 32);
    // One header followed by all payloads: 3 × 1388 + 600 bytes of data.
    EXPECT_EQ(merged.size(), ip + 32 + 3 * 1388 + 600);
    EXPECT_TRUE(ref_ip_valid(merged));
    EXPECT_EQ(merged[ip + 13], 0x18) << "the push of the last segment moves to the merged packet";

    // The kernel cuts it the way the splitter does: back into the original segments.
    Bytes copy = merged;
    Splitter s;
    ASSERT_TRUE(s.reset(h, copy).has_value());
    const auto again = split_all(s);
    ASSERT_EQ(again.size(), originals.size());
    // Byte equality also covers the IP IDs and checksums, so merging must keep what splitting
    // recreates.
    for (std::size_t i = 0; i < originals.size(); ++i) EXPECT_EQ(again[i], originals[i]) << i;
  }
}

TEST(TunMerge, NeverAcrossFlowsGapsOrForbiddingDifferences) {
  Tcp base;
  base.options = kTimestamps;
  // The second packet starts at base.seq + 1000, where the first one ends, so without the change
  // the two would merge. base is captured by reference, so the payload of 1000 set below is used.
  auto with = [&](auto change) {
    Tcp t = base;
    t.seq += 1000;
    change(t);
    return tcp_packet(t);
  };
  base.payload = 1000;
  struct Case {
    const char* name;
    Bytes second;
  };
  const Case cases[] = {
      {"other source port", with([](Tcp& t) { t.flow.sport++; })},
      {"other address", with([](Tcp& t) { t.flow.src_last = 9; })},
      {"other family", with([](Tcp& t) { t.flow.v6 = true; })},
      {"gap in the sequence", with([](Tcp& t) { t.seq += 1; })},
      {"overlap", with([](Tcp& t) { t.seq -= 1; })},
      {"other ack", with([](Tcp& t) { t.ack++; })},
      {"other window", with([](Tcp& t) { t.window++; })},
      {"other timestamp", with([](Tcp& t) { t.options[7]++; })},
      {"other option length", with([](Tcp& t) { t.options.clear(); })},
      {"other TTL", with([](Tcp& t) { t.ttl--; })},
      {"other TOS/ECN", with([](Tcp& t) { t.tos = 1; })},
      {"longer than the first", with([](Tcp& t) { t.payload = 1001; })},
      {"SYN", with([](Tcp& t) { t.flags |= 0x02; })},
      {"FIN", with([](Tcp& t) { t.flags |= 0x01; })},
      {"RST", with([](Tcp& t) { t.flags |= 0x04; })},
      {"URG", with([](Tcp& t) { t.flags |= 0x20; })},
      {"ECE", with([](Tcp& t) { t.flags |= 0x40; })},
      {"CWR", with([](Tcp& t) { t.flags |= 0x80; })},
      {"no ACK", with([](Tcp& t) { t.flags = 0x08; })},
      {"no payload", with([](Tcp& t) { t.payload = 0; })},
      {"IP options", with([](Tcp& t) { t.ip_options = {1, 1, 1, 0}; })},
      {"fragment", with([](Tcp& t) { t.frag = 0x2000; })},
      {"bad checksum", [&] {
         // Flipping one payload bit breaks the TCP checksum.
         Bytes p = with([](Tcp&) {});
         p.back() ^= 1;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b{{tcp_packet(base), c.second}};
    const Bytes first = b.packets[0];
    Coalescer co;
    auto spans = b.spans();
    co.plan(spans);
    const auto writes = written(co);
    ASSERT_EQ(writes.size(), 2u);
    // An unmerged packet goes out behind an all-zero header and with its bytes unchanged.
    EXPECT_EQ(writes[0].first, VirtioHeader{});
    EXPECT_EQ(writes[0].second, first);
    EXPECT_EQ(writes[1].second, c.second);
  }
}

TEST(TunMerge, RunsEndWherePushShortSegmentsBadHeadsOrOtherPacketsOfTheFlowSayTheyMust) {
  Tcp t;
  auto seg = [&](std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10) {
    Tcp s = t;
    s.seq = seq;
    s.payload = payload;
    s.flags = flags;
    return tcp_packet(s);
  };
  // Corrupted last byte: the head's TCP checksum no longer matches.
  Bytes bad_head = seg(1000, 1000);
  bad_head[bad_head.size() - 1] ^= 0xff;
  Bytes fragment = seg(5000, 10);
  // More-fragments set. The header checksum is zeroed and recomputed so only the fragment field
  // differs.
  put16(fragment.data() + 6, 0x2000);  // more fragments
  put16(fragment.data() + 10, 0);
  put16(fragment.data() + 10, static_cast<std::uint16_t>(~ref_fold(ref_sum(fragment.data(), 20))));
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> write_sizes;  // packets per write, in order
  };
  Tcp other = t;
  other.flow.dport = 22;
  other.payload = 50;
  const Bytes udp = udp_packet(Flow{}, 30);
  // Expected sizes: PSH on the second ends the run after it. The 500-byte segment joins but closes
  // the run. The bad head stays alone while the next two merge. The FIN splits its flow into
  // singles. A fragment interrupts every run, and unrelated packets do not. 3000 starts a new run
  // after a gap that 4000 joins, and the late 2000 cannot return to the older run.
  const Case cases[] = {
      {"push ends the run", {seg(1000, 1000), seg(2000, 1000, 0x18), seg(3000, 1000)}, {2, 1}},
      {"a short segment is only ever last", {seg(1000, 1000), seg(2000, 500), seg(2500, 1000)}, {2, 1}},
      {"a head with a bad checksum takes nothing", {bad_head, seg(2000, 1000), seg(3000, 1000)}, {1, 2}},
      {"a FIN of the flow closes the run", {seg(1000, 1000), seg(2000, 0, 0x11), seg(2000, 1000)}, {1, 1, 1}},
      {"a fragment closes every run", {seg(1000, 1000), fragment, seg(2000, 1000)}, {1, 1, 1}},
      {"other traffic in between does not", {seg(1000, 1000), udp, tcp_packet(other), seg(2000, 1000)}, {2, 1, 1}},
      {"only the newest run of a flow grows", {seg(1000, 1000), seg(3000, 1000), seg(4000, 1000), seg(2000, 1000)},
       {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b{c.packets};
    Coalescer co;
    auto spans = b.spans();
    co.plan(spans);
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < co.writes().size(); ++k) {
      sizes.push_back(co.writes()[k].packets);
      if (k > 0) {
        // Writes are ordered by the index of their first packet.
        EXPECT_LT(co.writes()[k - 1].head, co.writes()[k].head) << "in the order of first packets";
      }
    }
    EXPECT_EQ(sizes, c.write_sizes);
  }
}

TEST(TunMerge, MergedPacketsStayWithinTheLargestIpPacket) {
  Tcp t;
  t.payload = 1400;
  // Sixty 1400-byte segments. The 40 header bytes count once, so one write holds (kMaxPacketSize -
  // 40) / 1400 segments and the rest must fit in a second.
  const auto run = segments(t, std::vector<std::size_t>(60, 1400));
  Batch b{run};
  Coalescer co;
  auto spans = b.spans();
  co.plan(spans);
  for (const auto& [h, bytes] : written(co)) EXPECT_LE(bytes.size(), kMaxPacketSize);
  ASSERT_EQ(co.writes().size(), 2u);
  EXPECT_EQ(co.writes()[0].packets, (kMaxPacketSize - 40) / 1400);
}

TEST(TunMerge, UnmergeRestoresTheHeadAndListsThePacketsInOrder) {
  const auto originals = segments(Tcp{}, {700, 700, 300});
  Batch b{originals};
  Coalescer co;
  auto spans = b.spans();
  co.plan(spans);
  ASSERT_EQ(co.writes().size(), 1u);
  // plan rewrites the head packet in place to describe the merged write.
  EXPECT_NE(b.packets[0], originals[0]) << "the head carries the merged lengths";
  std::vector<std::size_t> order;
  // unmerge restores the head and reports each packet index of the write in order.
  co.unmerge(co.writes()[0], spans, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(b.packets, originals);
}

// ---- Setting a device up: what the kernel accepts decides the mode.

struct FakeKernel {
  bool virtio_header = true;
  std::optional<unsigned> offload_mask;  // the largest TUNSETOFFLOAD value taken; none: refused
  bool attach = true;
  std::vector<std::string> calls;

  // The first callback serves pointer-argument ioctls such as TUNSETIFF, and the second serves
  // value-argument ones such as TUNSETOFFLOAD. Both record each call. A successful TUNSETIFF
  // writes utun7 into the caller's ifreq.
  TunControl control() {
    return {[this](int, unsigned long request, void* arg) {
              auto* ifr = static_cast<ifreq*>(arg);
              const bool vnet = ifr->ifr_flags & IFF_VNET_HDR;
              calls.push_back(request == TUNSETIFF ? (vnet ? "setiff vnet" : "setiff") : "other");
              // Fails every attach when attach is false, and a virtio-header attach when the
              // header is not supported.
              if (!attach || (vnet && !virtio_header)) {
                errno = EINVAL;
                return -1;
              }
              std::strcpy(ifr->ifr_name, "utun7");
              return 0;
            },
            [this](int, unsigned long request, unsigned long value) {
              calls.push_back(request == TUNSETOFFLOAD ? "offload " + std::to_string(value) : "other");
              // Refuses any requested bit outside the mask, and every request when there is no
              // mask.
              if (!offload_mask || (value & ~*offload_mask)) {
                errno = EINVAL;
                return -1;
              }
              return 0;
            }};
  }
};

TEST(TunAttach, TakesWhatTheKernelAcceptsAndFallsBackStepByStep) {
  struct Case {
    const char* name;
    FakeKernel kernel;
    bool want;
    TunOffloads expected;
    std::vector<std::string> calls;
  };
  // Offload requests go out first as 103 (0x67) and then as 7 (0x07): a mask of 0x07 refuses the
  // first and takes the second. A refused virtio header brings a second TUNSETIFF without it and
  // no offload calls at all.
  const Case cases[] = {
      {"everything", {true, 0x67, true, {}}, true, {true, true, true}, {"setiff vnet", "offload 103"}},
      {"no UDP segmentation (before 6.2)", {true, 0x07, true, {}}, true, {true, true, false},
       {"setiff vnet", "offload 103", "offload 7"}},
      {"offloads refused", {true, std::nullopt, true, {}}, true, {true, false, false},
       {"setiff vnet", "offload 103", "offload 7"}},
      {"virtio header refused", {false, 0x67, true, {}}, true, {false, false, false}, {"setiff vnet", "setiff"}},
      {"not asked for", {true, 0x67, true, {}}, false, {false, false, false}, {"setiff"}},
  };
  // Copied because control() records into its own kernel, which a const element could not be.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ifreq ifr{};
    // A name template. The fake answers utun7, and the result must land back in this ifreq.
    std::strcpy(ifr.ifr_name, "utun%d");
    auto got = attach_tun(3, ifr, c.want, c.kernel.control());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(c.kernel.calls, c.calls);
    EXPECT_STREQ(ifr.ifr_name, "utun7");
  }
  // TUNSETIFF always fails here, so attach_tun returns that errno rather than a mode.
  FakeKernel refusing{true, 0x67, false, {}};
  ifreq ifr{};
  auto got = attach_tun(3, ifr, true, refusing.control());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), EINVAL);
}

// ---- The device over a stand-in descriptor: a datagram socket pair keeps packet boundaries.

struct SocketPair {
  int device = -1, kernel = -1;
  SocketPair() {
    int fds[2];
    // SEQPACKET keeps packet boundaries, and non-blocking makes a read with nothing queued fail
    // with EAGAIN.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    device = fds[0];
    kernel = fds[1];
  }
  ~SocketPair() { ::close(kernel); }  // the device closes its own end
  // Prepends the encoded virtio header, the form in which a device with the header delivers each
  // packet.
  void send(const VirtioHeader& h, const Bytes& packet) const {
    Bytes all(kVirtioHeaderSize);
    h.encode(all.data());
    all.insert(all.end(), packet.begin(), packet.end());
    ASSERT_EQ(::send(kernel, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  }
};

TEST(TunDeviceOffload, ReadsHandOutEverySegmentThenAskTheDescriptorAgain) {
  SocketPair pair;
  auto device = wrap_tun_descriptor(pair.device, "utun9", {true, true, true});
  Tcp t;
  t.payload = 2500;
  Bytes super = tcp_packet(t, true);
  // 2500 bytes at segment size 1000 give three segments of 40 + 1000, 40 + 1000 and 40 + 500
  // bytes.
  pair.send(gso_header(super, true, 1000), super);
  pair.send(VirtioHeader{}, udp_packet(Flow{}, 10));
  Bytes bad = super;
  // gso_type 9 is refused, as in the refusal table.
  pair.send([&] {
    auto h = gso_header(bad, true, 1000);
    h.gso_type = 9;
    return h;
  }(), bad);
  pair.send(VirtioHeader{}, udp_packet(Flow{}, 20));

  Bytes slot(2048);
  std::vector<std::size_t> sizes;
  std::vector<bool> pending;
  for (int i = 0; i < 4; ++i) {
    auto r = device->read_packet(slot);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
    sizes.push_back(r->size());
    pending.push_back(device->pending());
    if (i < 3) {
      // Only the segments are checked to be written into the slot; the plain packet read last is
      // not.
      EXPECT_EQ(r->data(), slot.data()) << "segments are written into the slot";
    }
  }
  // pending stays true while segments of the current super-packet remain.
  EXPECT_EQ(pending, (std::vector<bool>{true, true, false, false}));
  // The UDP packet with 10 payload bytes is 20 + 8 + 10 = 38 bytes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1040, 1040, 540, 38}));
  // A malformed packet is dropped with EINVAL; the next one reads normally.
  auto r = device->read_packet(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EINVAL);
  auto n = device->read(slot);
  ASSERT_TRUE(n.has_value());
  // The next plain UDP packet: 20 + 8 + 20 = 48 bytes.
  EXPECT_EQ(*n, 48u);
  r = device->read_packet(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EAGAIN);
}

struct RecordingWriter {
  std::vector<int> part_counts;
  std::vector<Bytes> packets;  // without the virtio header
  // Returns the errno to inject for a call with the given part count, or 0 to let it succeed.
  std::function<int(int parts)> fail = [](int) { return 0; };

  WritevCall call() {
    return [this](int, const iovec* parts, int count) -> ssize_t {
      // Recorded for every call, failed ones included.
      part_counts.push_back(count);
      if (const int e = fail(count); e != 0) {
        errno = e;
        return -1;
      }
      Bytes all;
      for (int i = 0; i < count; ++i) {
        const auto* b = static_cast<const std::uint8_t*>(parts[i].iov_base);
        all.insert(all.end(), b, b + parts[i].iov_len);
      }
      packets.emplace_back(all.begin() + kVirtioHeaderSize, all.end());
      return static_cast<ssize_t>(all.size());
    };
  }
};

TEST(TunDeviceOffload, RefusedMergedWriteIsRewrittenPacketByPacketAndMergingStops) {
  SocketPair pair;
  RecordingWriter writer;
  // A single packet is written in two parts (header and packet), while the merged write of three
  // segments has four, so only merged writes fail.
  writer.fail = [](int parts) { return parts > 2 ? EINVAL : 0; };
  auto device = wrap_tun_descriptor(pair.device, "utun9", {true, true, true}, writer.call());
  const auto originals = segments(Tcp{}, {1000, 1000, 1000});
  Batch b{originals};
  std::vector<int> failures;
  auto spans = b.spans();
  device->write_packets(spans, [&](int e) { failures.push_back(e); });
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(writer.packets, originals) << "the originals go out one by one, head restored";
  // One refused merged attempt, then each packet alone.
  EXPECT_EQ(writer.part_counts, (std::vector<int>{4, 2, 2, 2}));

  writer.part_counts.clear();
  Batch again{segments(Tcp{}, {1000, 1000})};
  auto spans2 = again.spans();
  device->write_packets(spans2, [&](int e) { failures.push_back(e); });
  // After the refusal the device stops merging: two segments that would merge go out as two 2-part
  // writes.
  EXPECT_EQ(writer.part_counts, (std::vector<int>{2, 2})) << "no more merged writes";
}

TEST(TunDeviceOffload, OtherWriteFailuresAreReportedOncePerPacket) {
  SocketPair pair;
  RecordingWriter writer;
  writer.fail = [](int) { return EIO; };
  auto device = wrap_tun_descriptor(pair.device, "utun9", {true, true, true}, writer.call());
  Batch b{segments(Tcp{}, {1000, 1000, 1000})};
  b.packets.push_back(udp_packet(Flow{}, 10));
  std::vector<int> failures;
  auto spans = b.spans();
  device->write_packets(spans, [&](int e) { failures.push_back(e); });
  // Three segments that would merge plus a UDP packet give four EIO reports, one per input packet
  // and not one per write.
  EXPECT_EQ(failures, (std::vector<int>{EIO, EIO, EIO, EIO}));
}

TEST(TunDeviceOffload, WithoutTheHeaderPacketsPassOneByOneUnchanged) {
  SocketPair pair;
  auto device = wrap_tun_descriptor(pair.device, "utun9", {});
  const auto originals = segments(Tcp{}, {1000, 1000});
  Batch b{originals};
  auto spans = b.spans();
  device->write_packets(spans, [](int e) { ADD_FAILURE() << e; });
  for (const auto& p : originals) {
    Bytes got(4096);
    // Each packet arrives as its own datagram with no header in front.
    const ssize_t n = ::recv(pair.kernel, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(p.size()));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, p);
  }
  ASSERT_EQ(::send(pair.kernel, originals[0].data(), originals[0].size(), 0), static_cast<ssize_t>(originals[0].size()));
  Bytes slot(2048);
  auto r = device->read_packet(slot);
  ASSERT_TRUE(r.has_value());
  // Reads hand back the bytes as received, without stripping a header.
  EXPECT_EQ(Bytes(r->begin(), r->end()), originals[0]);
}

}  // namespace
}  // namespace korvo::platform::offload
