/*
 * Runs create_tun_device for real inside a private network namespace, then checks the result
 * through the kernel rather than through the device object. It checks interface flags, MTU and
 * addresses via SIOCGIF* ioctls, descriptor flags, interface lifetime, error text, and a packet
 * round trip in both directions. query and wait_readable are the read-back helpers, and udp_packet
 * hand-builds the inbound IPv4/UDP packet. Each test first calls KORVO_SKIP_UNLESS_NAMESPACES and
 * then does all its work inside korvo::test::in_network_namespace. The round-trip test is
 * parameterized and runs once with offloads requested and once without.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <regex>
#include <vector>

#include "namespace.h"
#include "platform/tun.h"

namespace korvo::platform {
namespace {

// Unwraps the parse result with value(), so only literals that are expected to parse belong here.
IpAddress ip(const char* text) { return IpAddress::parse(text).value(); }

// What the kernel reports for an interface, read back through the classic ioctls.
struct InterfaceInfo {
  // Each field keeps its default (0 or empty) when its ioctl fails, so an interface without an
  // IPv4 address reports an empty address string.
  int flags = 0;
  int mtu = 0;
  std::string address, destination, netmask;
};

// The caller guarantees sa holds an AF_INET address. The zeroed buffer makes the result an empty
// string if inet_ntop fails.
std::string v4_text(const sockaddr& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
  return buf;
}

// The socket only serves as a handle for the interface ioctls, and the same ifreq, holding the
// name, is reused for every request. strncpy copies at most IFNAMSIZ-1 bytes into the zeroed
// ifreq, so the name always stays terminated.
InterfaceInfo query(const std::string& name) {
  InterfaceInfo info;
  // If socket fails, s is -1, every ioctl below fails and all fields keep their defaults.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) info.flags = ifr.ifr_flags;
  if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) info.mtu = ifr.ifr_mtu;
  if (::ioctl(s, SIOCGIFADDR, &ifr) == 0) info.address = v4_text(ifr.ifr_addr);
  if (::ioctl(s, SIOCGIFDSTADDR, &ifr) == 0) info.destination = v4_text(ifr.ifr_dstaddr);
  if (::ioctl(s, SIOCGIFNETMASK, &ifr) == 0) info.netmask = v4_text(ifr.ifr_netmask);
  ::close(s);
  return info;
}

// Returns true only when poll reports exactly one ready descriptor before the timeout. A timeout
// (0) or an error (-1) gives false.
bool wait_readable(int fd, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as the high half
// of a word, carries are folded back in and the result is complemented. Example: words 0x4500 and
// 0x001c sum to 0x451c, which gives 0xbae3.
std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none) as a peer behind the tunnel would send it.
std::vector<std::uint8_t> udp_packet(std::array<std::uint8_t, 4> src, std::uint16_t sport,
                                     std::array<std::uint8_t, 4> dst, std::uint16_t dport,
                                     const std::string& payload) {
  // 28 bytes is a 20-byte IPv4 header without options plus an 8-byte UDP header. Zero fill leaves
  // the ID, the fragment field and the UDP checksum at 0.
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  const auto total = static_cast<std::uint16_t>(p.size());
  // 0x45 means version 4 with a header length of 5 words (20 bytes).
  p[0] = 0x45;
  p[2] = total >> 8;
  p[3] = total & 0xff;
  // TTL 64.
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // The header checksum is computed while bytes 10-11 are still zero, as the algorithm requires,
  // and is then stored big-endian.
  const std::uint16_t c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = sport >> 8;
  p[21] = sport & 0xff;
  p[22] = dport >> 8;
  p[23] = dport & 0xff;
  // The UDP length counts header plus payload. The 19-byte reply used below gives 27 here and a
  // total length of 47.
  const auto ulen = static_cast<std::uint16_t>(8 + payload.size());
  p[24] = ulen >> 8;
  p[25] = ulen & 0xff;
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// The destination equals the local address, so the point-to-point peer is the interface itself.
// The default netmask is a host mask, and name, MTU and up keep their TunConfig defaults.
TunConfig point_to_point(const char* local, const char* netmask = "255.255.255.255") {
  TunConfig c;
  c.address = ip(local);
  c.destination = ip(local);
  c.netmask = ip(netmask);
  return c;
}

TEST(TunDevice, CreatesNamedInterfaceUpWithAddressAndMtu) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_network_namespace([] {
    // A /24 mask with a host address shows that the address is stored as given and not reduced to
    // its network.
    TunConfig config = point_to_point("10.8.0.7", "255.255.255.0");
    config.mtu = 1280;
    auto dev = create_tun_device(config);
    ASSERT_TRUE(dev.has_value()) << dev.error();
    const std::string name = (*dev)->name();
    // No name was requested, so the device must pick one of the utunN form.
    EXPECT_TRUE(std::regex_match(name, std::regex("utun[0-9]+"))) << name;

    const InterfaceInfo info = query(name);
    EXPECT_TRUE(info.flags & IFF_UP);
    EXPECT_TRUE(info.flags & IFF_POINTOPOINT);
    EXPECT_EQ(info.mtu, 1280);
    EXPECT_EQ(info.address, "10.8.0.7");  // host part kept
    EXPECT_EQ(info.destination, "10.8.0.7");
    EXPECT_EQ(info.netmask, "255.255.255.0");

    // Non-blocking descriptor: once the queue is drained (the kernel's own IPv6 chatter may
    // be there) a read answers EAGAIN instead of hanging.
    EXPECT_TRUE(::fcntl((*dev)->fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl((*dev)->fd(), F_GETFD) & FD_CLOEXEC);
    std::array<std::uint8_t, 2048> buf{};
    std::expected<std::size_t, int> r;
    // Reads until a read fails, capped at 100 so steady traffic cannot spin forever. r keeps the
    // last result.
    for (int i = 0; i < 100 && (r = (*dev)->read(buf)).has_value(); ++i) {
    }
    // If all 100 reads succeeded the queue never drained, and the test stops here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EAGAIN);
  });
}

TEST(TunDevice, ClosingTheDeviceRemovesTheInterface) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_network_namespace([] {
    auto first = create_tun_device(point_to_point("10.64.0.2"));
    auto second = create_tun_device(point_to_point("10.64.0.3"));
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    const std::string a = (*first)->name(), b = (*second)->name();
    // Two live devices must never share a name.
    EXPECT_NE(a, b);
    EXPECT_NE(::if_nametoindex(a.c_str()), 0u);
    // Destroying the first device must remove its interface (if_nametoindex returns 0 for an
    // unknown name) while the second stays.
    first->reset();
    EXPECT_EQ(::if_nametoindex(a.c_str()), 0u);
    EXPECT_NE(::if_nametoindex(b.c_str()), 0u);
    // The freed name is handed out again, as the system reuses utun numbers.
    auto third = create_tun_device(point_to_point("10.64.0.4"));
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ((*third)->name(), a);
  });
}

TEST(TunDevice, ConfigurationVariants) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_network_namespace([] {
    // Only IPv6 tunnel addresses: no IPv4 settings, still created and up.
    {
      // A default TunConfig carries no IPv4 address. The device still comes up with the default
      // MTU of 1420, and SIOCGIFADDR fails, leaving the address empty.
      TunConfig config;
      auto dev = create_tun_device(config);
      ASSERT_TRUE(dev.has_value()) << dev.error();
      const InterfaceInfo info = query((*dev)->name());
      EXPECT_TRUE(info.flags & IFF_UP);
      EXPECT_EQ(info.mtu, 1420);
      EXPECT_EQ(info.address, "");
    }
    // A given name is used as is; not brought up when asked so.
    {
      TunConfig config;
      config.name = "utun77";
      config.up = false;
      auto dev = create_tun_device(config);
      ASSERT_TRUE(dev.has_value()) << dev.error();
      EXPECT_EQ((*dev)->name(), "utun77");
      // With up set to false, IFF_UP must be clear right after creation.
      EXPECT_FALSE(query("utun77").flags & IFF_UP);
    }
  });
}

TEST(TunDevice, FailuresCarryOsErrorText) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_network_namespace([] {
    struct Case {
      const char* what;
      TunConfig config;
      const char* error;
    };
    // Each config breaks one rule. The expected text is the strerror message followed by the errno
    // value in parentheses.
    TunConfig too_long;
    too_long.name = "utun-name-too-long-for-linux";
    TunConfig v6_address;
    v6_address.address = ip("2001:db8::2");
    TunConfig zero_mtu;
    // An MTU of 0 must be refused at creation, not ignored.
    zero_mtu.mtu = 0;
    const Case cases[] = {
        {"name too long", too_long, "Invalid argument (os error 22)"},
        {"IPv6 through the IPv4 settings", v6_address,
         "Address family not supported by protocol (os error 97)"},
        {"MTU below the minimum", zero_mtu, "Invalid argument (os error 22)"},
    };
    for (const Case& c : cases) {
      auto dev = create_tun_device(c.config);
      ASSERT_FALSE(dev.has_value()) << c.what;
      EXPECT_EQ(dev.error(), c.error) << c.what;
    }
    // A failed creation leaves no interface behind.
    struct if_nameindex* names = ::if_nameindex();
    ASSERT_NE(names, nullptr);
    // rfind(prefix, 0) is a starts-with test: npos means the name does not begin with utun.
    for (struct if_nameindex* i = names; i->if_index != 0; ++i)
      EXPECT_EQ(std::string(i->if_name).rfind("utun", 0), std::string::npos)
          << "left-over interface " << i->if_name;
    ::if_freenameindex(names);
  });
}

// The bool parameter says whether offloads are requested in TunConfig.
class TunDeviceModes : public ::testing::TestWithParam<bool> {};

TEST_P(TunDeviceModes, CarriesPacketsBothWays) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  const bool offload = GetParam();
  korvo::test::in_network_namespace([offload] {
    TunConfig config;
    config.address = ip("192.0.2.2");
    config.destination = ip("192.0.2.1");
    config.netmask = ip("255.255.255.255");
    config.offload = offload;
    auto dev = create_tun_device(config);
    ASSERT_TRUE(dev.has_value()) << dev.error();
    TunDevice& tun = **dev;
    // Kernels have taken the header and TCP segmentation for long (UDP only since 6.2);
    // without asking, the device is a plain one.
    const TunOffloads offloads = tun.offloads();
    EXPECT_EQ(offloads.virtio_header, offload);
    EXPECT_EQ(offloads.tcp_segmentation, offload);
    // UDP segmentation is only required to be off in plain mode. With offloads its value depends
    // on the running kernel.
    if (!offload) {
      EXPECT_FALSE(offloads.udp_segmentation);
    }

    // Outbound: a datagram to the peer address leaves through the device as a bare IP packet.
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    ::inet_pton(AF_INET, "192.0.2.1", &peer.sin_addr);
    const std::string hello = "hello through the tunnel";
    ASSERT_EQ(::sendto(out, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                       sizeof peer),
              static_cast<ssize_t>(hello.size()));
    // 65536 bytes fits any IP packet the device can return.
    std::array<std::uint8_t, 65536> buf{};
    std::size_t n = 0;
    // IPv6 router solicitations may come first; look for our datagram.
    for (int tries = 0; tries < 10; ++tries) {
      ASSERT_TRUE(wait_readable(tun.fd())) << "nothing arrived on the device";
      auto r = tun.read(buf);
      ASSERT_TRUE(r.has_value()) << r.error();
      n = *r;
      // 0x45 is IPv4 with a 20-byte header, and 28 bytes covers the IP and UDP headers.
      if (n >= 28 && buf[0] == 0x45 && buf[9] == IPPROTO_UDP) break;
    }
    // If ten reads went by without the datagram, n holds the size of the last packet and this
    // fails.
    ASSERT_EQ(n, 28 + hello.size());
    EXPECT_EQ(buf[0] >> 4, 4);  // no packet information header in front
    // Bytes 16-19 of the IPv4 header are the destination address.
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 16, buf.begin() + 20),
              (std::vector<std::uint8_t>{192, 0, 2, 1}));
    EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + static_cast<long>(n)), hello);
    ::close(out);

    // Inbound: a packet written to the device reaches a local socket.
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    ::inet_pton(AF_INET, "192.0.2.2", &local.sin_addr);
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
        << std::strerror(errno);
    const std::string reply = "reply from the peer";
    // The UDP checksum is 0, meaning none, so the kernel accepts the packet without one. Only the
    // IPv4 header checksum is filled in.
    auto written = tun.write(udp_packet({192, 0, 2, 1}, 5555, {192, 0, 2, 2}, 7777, reply));
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(wait_readable(in)) << "written packet was not delivered";
    char got[256] = {};
    const ssize_t g = ::recv(in, got, sizeof got, 0);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(g)), reply);
    ::close(in);
  });
}

// Names the instances Offloads and Plain after the bool parameter.
INSTANTIATE_TEST_SUITE_P(TunDevice, TunDeviceModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offloads" : "Plain"; });

}  // namespace
}  // namespace korvo::platform
