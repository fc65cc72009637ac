#include "interface_linux.h"

#include <linux/if_addr.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "netlink_linux.h"

namespace korvo::standin {
namespace {

namespace nl = korvo::platform::netlink;

std::optional<IpAddress> address_from(unsigned char family, std::span<const std::uint8_t> d) {
  if (family == AF_INET && d.size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), d.data(), 4);
    return IpAddress::v4(b);
  }
  if (family == AF_INET6 && d.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), d.data(), 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

std::expected<std::vector<InterfaceAddress>, int> list_addresses(nl::Socket& socket,
                                                                 std::uint32_t index) {
  std::vector<InterfaceAddress> out;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    nl::Request req(RTM_GETADDR, 0);
    ifaddrmsg msg{};
    msg.ifa_family = family;
    req.payload(msg);
    auto dumped = socket.dump(req, [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
      const auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
      if (m->ifa_index != index || m->ifa_family != family) return;
      nl::Attributes attrs(IFA_RTA(m), IFA_PAYLOAD(&h));
      auto address = address_from(family, attrs.data(IFA_ADDRESS));
      auto local = address_from(family, attrs.data(IFA_LOCAL));
      if (!local) local = address;
      if (!local) return;
      out.push_back({*local, address.value_or(*local), m->ifa_prefixlen});
    });
    if (!dumped) return std::unexpected(dumped.error());
  }
  return out;
}

std::expected<void, int> flags_ioctl(const std::string& name, unsigned long request, ifreq& ifr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(errno);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int rc = ::ioctl(s, request, &ifr);
  const int err = errno;
  ::close(s);
  if (rc != 0) return std::unexpected(err);
  return {};
}

std::size_t length_of(const IpAddress& a) { return a.is_v4() ? 4 : 16; }

}  // namespace

std::expected<InterfaceState, int> interface_state(std::uint32_t index, const std::string& name) {
  InterfaceState state;
  ifreq ifr{};
  if (auto r = flags_ioctl(name, SIOCGIFFLAGS, ifr); !r) return std::unexpected(r.error());
  state.flags = static_cast<unsigned short>(ifr.ifr_flags);
  ifr = {};
  if (auto r = flags_ioctl(name, SIOCGIFMTU, ifr); !r) return std::unexpected(r.error());
  state.mtu = ifr.ifr_mtu;
  auto socket = nl::Socket::open();
  if (!socket) return std::unexpected(socket.error());
  auto addresses = list_addresses(*socket, index);
  if (!addresses) return std::unexpected(addresses.error());
  state.addresses = std::move(*addresses);
  return state;
}

std::expected<void, int> set_interface_up(const std::string& name, bool up) {
  ifreq ifr{};
  if (auto r = flags_ioctl(name, SIOCGIFFLAGS, ifr); !r) return r;
  if (up) ifr.ifr_flags |= IFF_UP;
  else ifr.ifr_flags &= ~IFF_UP;
  return flags_ioctl(name, SIOCSIFFLAGS, ifr);
}

std::expected<void, int> add_address(std::uint32_t index, const IpNetwork& local,
                                      const IpAddress& peer) {
  auto socket = nl::Socket::open();
  if (!socket) return std::unexpected(socket.error());
  nl::Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  ifaddrmsg msg{};
  msg.ifa_family = local.address.is_v4() ? AF_INET : AF_INET6;
  msg.ifa_prefixlen = local.prefix;
  msg.ifa_index = index;
  req.payload(msg);
  const auto& bytes = local.address.bytes();
  req.attr(IFA_LOCAL, bytes.data(), length_of(local.address));
  req.attr(IFA_ADDRESS, peer.bytes().data(), length_of(peer));
  // A utun has no neighbours to collide with: the address is usable at once.
  if (local.address.is_v6()) req.attr_u32(IFA_FLAGS, IFA_F_NODAD);
  return socket->execute(req);
}

std::expected<void, int> remove_address(std::uint32_t index, const IpAddress& local) {
  auto socket = nl::Socket::open();
  if (!socket) return std::unexpected(socket.error());
  auto addresses = list_addresses(*socket, index);
  if (!addresses) return std::unexpected(addresses.error());
  for (const InterfaceAddress& a : *addresses) {
    if (a.local != local) continue;
    nl::Request req(RTM_DELADDR, 0);
    ifaddrmsg msg{};
    msg.ifa_family = local.is_v4() ? AF_INET : AF_INET6;
    msg.ifa_prefixlen = a.prefix;
    msg.ifa_index = index;
    req.payload(msg);
    req.attr(IFA_LOCAL, a.local.bytes().data(), length_of(a.local));
    req.attr(IFA_ADDRESS, a.peer.bytes().data(), length_of(a.peer));
    return socket->execute(req);
  }
  return std::unexpected(EADDRNOTAVAIL);
}

}  // namespace korvo::standin
