// The routing socket on rtnetlink: routes of the main table, both families.

#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "netlink_linux.h"
#include "platform/routing.h"

namespace korvo::platform {

std::string RoutingError::message() const { return os_error_text(os_error); }

namespace {

unsigned char family_of(const IpAddress& a) { return a.is_v4() ? AF_INET : AF_INET6; }
std::size_t length_of(const IpAddress& a) { return a.is_v4() ? 4 : 16; }

std::optional<IpAddress> address_from(unsigned char family, std::span<const std::uint8_t> data) {
  if (family == AF_INET && data.size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), data.data(), 4);
    return IpAddress::v4(b);
  }
  if (family == AF_INET6 && data.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), data.data(), 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

IpAddress zero_of(unsigned char family) {
  return family == AF_INET ? IpAddress::v4({}) : IpAddress::v6({});
}

// The kernel refuses a destination with host bits set; the BSD socket applies the mask.
IpAddress masked(const IpAddress& a, std::uint8_t prefix) {
  return IpNetwork{a, prefix}.masked().address;
}

netlink::Request route_request(std::uint16_t type, std::uint16_t flags, const RouteEntry& route) {
  netlink::Request req(type, flags);
  rtmsg rt{};
  rt.rtm_family = family_of(route.destination);
  rt.rtm_dst_len = route.prefix;
  rt.rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_type = RTN_UNICAST;
    rt.rtm_scope = route.gateway || !route.interface_index ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    // Match any protocol, type and scope, as a BSD delete does.
    rt.rtm_scope = RT_SCOPE_NOWHERE;
  }
  req.payload(rt);
  const IpAddress dst = masked(route.destination, route.prefix);
  req.attr(RTA_DST, dst.bytes().data(), length_of(dst));
  if (route.gateway) req.attr(RTA_GATEWAY, route.gateway->bytes().data(), length_of(*route.gateway));
  if (route.interface_index) req.attr_u32(RTA_OIF, *route.interface_index);
  return req;
}

// A multipath route's first hop stands for the route.
void first_hop(const netlink::Attributes& attrs, unsigned char family, RouteEntry& entry) {
  auto mp = attrs.data(RTA_MULTIPATH);
  if (mp.size() < sizeof(rtnexthop)) return;
  const auto* hop = reinterpret_cast<const rtnexthop*>(mp.data());
  if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > mp.size()) return;
  if (!entry.interface_index && hop->rtnh_ifindex > 0)
    entry.interface_index = static_cast<std::uint32_t>(hop->rtnh_ifindex);
  netlink::Attributes hop_attrs(RTNH_DATA(hop), hop->rtnh_len - RTNH_LENGTH(0));
  if (!entry.gateway) entry.gateway = address_from(family, hop_attrs.data(RTA_GATEWAY));
}

class NetlinkRoutingHandle final : public RoutingHandle {
 public:
  explicit NetlinkRoutingHandle(netlink::Socket socket) : socket_(std::move(socket)) {}

  std::expected<void, RoutingError> add(const RouteEntry& route) override {
    if (route.prefix > route.destination.bit_length()) return std::unexpected(RoutingError{EINVAL});
    auto req = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
    return check(socket_.execute(req));
  }

  std::expected<void, RoutingError> remove(const RouteEntry& route) override {
    if (route.prefix > route.destination.bit_length()) return std::unexpected(RoutingError{EINVAL});
    auto req = route_request(RTM_DELROUTE, 0, route);
    return check(socket_.execute(req));
  }

  std::expected<std::vector<RouteEntry>, RoutingError> list() override {
    std::vector<RouteEntry> routes;
    for (unsigned char family : {AF_INET, AF_INET6}) {
      netlink::Request req(RTM_GETROUTE, 0);
      rtmsg rt{};
      rt.rtm_family = family;
      req.payload(rt);
      auto dumped = socket_.dump(req, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const auto* msg = static_cast<const rtmsg*>(NLMSG_DATA(&h));
        if (msg->rtm_family != family || msg->rtm_type != RTN_UNICAST) return;
        if (msg->rtm_flags & RTM_F_CLONED) return;
        netlink::Attributes attrs(RTM_RTA(msg), RTM_PAYLOAD(&h));
        std::uint32_t table = msg->rtm_table;
        attrs.u32(RTA_TABLE, table);
        if (table != RT_TABLE_MAIN) return;
        RouteEntry entry;
        entry.destination = address_from(family, attrs.data(RTA_DST)).value_or(zero_of(family));
        entry.prefix = msg->rtm_dst_len;
        entry.gateway = address_from(family, attrs.data(RTA_GATEWAY));
        std::uint32_t oif = 0;
        if (attrs.u32(RTA_OIF, oif) && oif != 0) entry.interface_index = oif;
        first_hop(attrs, family, entry);
        routes.push_back(std::move(entry));
      });
      if (!dumped) return std::unexpected(RoutingError{dumped.error()});
    }
    return routes;
  }

 private:
  static std::expected<void, RoutingError> check(std::expected<void, int> r) {
    if (!r) return std::unexpected(RoutingError{r.error()});
    return {};
  }

  netlink::Socket socket_;
};

class NetlinkRoutingSocket final : public RoutingSocket {
 public:
  std::expected<std::unique_ptr<RoutingHandle>, RoutingError> open() override {
    auto socket = netlink::Socket::open();
    if (!socket) return std::unexpected(RoutingError{socket.error()});
    return std::make_unique<NetlinkRoutingHandle>(std::move(*socket));
  }

  std::uint32_t interface_index(const std::string& name) override {
    if (name.find('\0') != std::string::npos) return 0;
    return ::if_nametoindex(name.c_str());
  }
};

}  // namespace

std::shared_ptr<RoutingSocket> system_routing_socket() {
  static const auto socket = std::make_shared<NetlinkRoutingSocket>();
  return socket;
}

}  // namespace korvo::platform
