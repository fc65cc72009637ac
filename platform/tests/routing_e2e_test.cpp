#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "namespace.h"
#include "platform/routing.h"
#include "platform/tun.h"

namespace korvo::platform {
namespace {

using ::testing::Contains;
using ::testing::Not;

IpAddress ip(const char* text) { return IpAddress::parse(text).value(); }

RouteEntry via_interface(const char* dst, std::uint8_t prefix, std::uint32_t index) {
  return RouteEntry{ip(dst), prefix, std::nullopt, index};
}

RouteEntry via_gateway(const char* dst, std::uint8_t prefix, const char* gw) {
  return RouteEntry{ip(dst), prefix, ip(gw), std::nullopt};
}

// A tunnel interface 192.0.2.2 -> 192.0.2.1 inside the test's namespace.
struct Link {
  std::unique_ptr<TunDevice> device;
  std::uint32_t index = 0;
};

Link make_link(RoutingSocket& routing) {
  TunConfig config;
  config.address = ip("192.0.2.2");
  config.destination = ip("192.0.2.1");
  config.netmask = ip("255.255.255.255");
  auto dev = create_tun_device(config);
  EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error());
  if (!dev) return {};
  Link link{std::move(*dev), 0};
  link.index = routing.interface_index(link.device->name());
  EXPECT_NE(link.index, 0u);
  return link;
}

// Runs `body` in a namespace of its own with the tunnel link up and a routing handle open.
template <class Body>
void with_tunnel_link(Body body) {
  korvo::test::in_network_namespace([&] {
    auto routing = system_routing_socket();
    Link link = make_link(*routing);
    ASSERT_NE(link.index, 0u);
    auto handle = routing->open();
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    body(*routing, link, **handle);
  });
}

std::vector<RouteEntry> table(RoutingHandle& handle) {
  auto routes = handle.list();
  EXPECT_TRUE(routes.has_value()) << (routes ? "" : routes.error().message());
  return routes.value_or(std::vector<RouteEntry>{});
}

TEST(RoutingSocket, InterfaceRoutesAddListRemoveBothFamilies) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  with_tunnel_link([](RoutingSocket&, Link& link, RoutingHandle& h) {

    const RouteEntry routes[] = {
        via_interface("0.0.0.0", 1, link.index),
        via_interface("128.0.0.0", 1, link.index),
        via_interface("10.1.2.0", 24, link.index),
        via_interface("::", 1, link.index),
        via_interface("8000::", 1, link.index),
        via_interface("2001:db8:1::", 48, link.index),
    };
    for (const RouteEntry& r : routes) {
      auto added = h.add(r);
      ASSERT_TRUE(added.has_value()) << r.destination.to_string() << ": " << added.error().message();
    }
    const auto listed = table(h);
    for (const RouteEntry& r : routes) EXPECT_THAT(listed, Contains(r)) << r.destination.to_string();

    // Kernel order: the IPv4 table before the IPv6 one.
    auto first_v6 = std::find_if(listed.begin(), listed.end(),
                                 [](const RouteEntry& r) { return r.destination.is_v6(); });
    EXPECT_TRUE(std::all_of(first_v6, listed.end(),
                            [](const RouteEntry& r) { return r.destination.is_v6(); }));

    for (const RouteEntry& r : routes) {
      auto removed = h.remove(r);
      EXPECT_TRUE(removed.has_value()) << r.destination.to_string() << ": " << removed.error().message();
    }
    const auto after = table(h);
    for (const RouteEntry& r : routes) EXPECT_THAT(after, Not(Contains(r)));
  });
}

TEST(RoutingSocket, GatewayRoutesAndDefaultRouteLookup) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  with_tunnel_link([](RoutingSocket&, Link& link, RoutingHandle& h) {

    // IPv6 gateway reachable on a link route of the tunnel interface.
    ASSERT_TRUE(h.add(via_interface("2001:db8:ff::", 64, link.index)).has_value());
    const RouteEntry default_v4 = via_gateway("0.0.0.0", 0, "192.0.2.1");
    const RouteEntry default_v6 = via_gateway("::", 0, "2001:db8:ff::1");
    const RouteEntry host = via_gateway("198.51.100.7", 32, "192.0.2.1");
    for (const RouteEntry& r : {default_v4, default_v6, host}) {
      auto added = h.add(r);
      ASSERT_TRUE(added.has_value()) << r.destination.to_string() << ": " << added.error().message();
    }

    // The kernel fills in the outgoing interface of gateway routes.
    const auto listed = table(h);
    auto find = [&](const RouteEntry& want) {
      return std::find_if(listed.begin(), listed.end(), [&](const RouteEntry& r) {
        return r.destination == want.destination && r.prefix == want.prefix;
      });
    };
    for (const RouteEntry& want : {default_v4, default_v6, host}) {
      auto it = find(want);
      ASSERT_NE(it, listed.end()) << want.destination.to_string();
      EXPECT_EQ(it->gateway, want.gateway);
      EXPECT_EQ(it->interface_index, link.index);
    }

    // Deleting a gateway route by destination and gateway, as the route tool does.
    EXPECT_TRUE(h.remove(host).has_value());
    EXPECT_THAT(table(h), Not(Contains(::testing::Field(&RouteEntry::destination,
                                                        ip("198.51.100.7")))));
  });
}

TEST(RoutingSocket, ErrorsCarryTheKernelErrno) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  with_tunnel_link([](RoutingSocket&, Link& link, RoutingHandle& h) {

    const RouteEntry route = via_interface("10.9.0.0", 16, link.index);
    ASSERT_TRUE(h.add(route).has_value());

    struct Case {
      const char* what;
      std::expected<void, RoutingError> result;
      int os_error;
      const char* text;
    };
    const Case cases[] = {
        {"same route twice", h.add(route), EEXIST, "File exists (os error 17)"},
        {"unknown interface", h.add(via_interface("10.10.0.0", 16, 999999)), ENODEV,
         "No such device (os error 19)"},
        {"gateway off every link", h.add(via_gateway("203.0.113.9", 32, "198.51.100.1")),
         ENETUNREACH, "Network is unreachable (os error 101)"},
        {"missing IPv4 route", h.remove(via_interface("10.11.0.0", 16, link.index)), ESRCH,
         "No such process (os error 3)"},
        {"missing IPv6 route", h.remove(via_interface("2001:db8:2::", 48, link.index)), ESRCH,
         "No such process (os error 3)"},
        {"missing host route", h.remove(via_gateway("198.51.100.7", 32, "192.0.2.1")), ESRCH,
         "No such process (os error 3)"},
        {"prefix too long", h.add(via_interface("10.12.0.0", 33, link.index)), EINVAL,
         "Invalid argument (os error 22)"},
    };
    for (const Case& c : cases) {
      ASSERT_FALSE(c.result.has_value()) << c.what;
      EXPECT_EQ(c.result.error().os_error, c.os_error) << c.what;
      EXPECT_EQ(c.result.error().message(), c.text) << c.what;
    }
  });
}

TEST(RoutingSocket, HostBitsAreClearedAndInterfaceRoutesVanishWithTheInterface) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  with_tunnel_link([](RoutingSocket& routing, Link& link, RoutingHandle& h) {

    ASSERT_TRUE(h.add(via_interface("10.1.2.3", 24, link.index)).has_value());
    ASSERT_TRUE(h.add(via_interface("2001:db8:5::1", 64, link.index)).has_value());
    const auto listed = table(h);
    EXPECT_THAT(listed, Contains(via_interface("10.1.2.0", 24, link.index)));
    EXPECT_THAT(listed, Contains(via_interface("2001:db8:5::", 64, link.index)));

    // What stop meets after the device is closed: "no such route" by number, both families.
    const std::string name = link.device->name();
    link.device.reset();
    EXPECT_EQ(routing.interface_index(name), 0u);
    for (const RouteEntry& r : {via_interface("10.1.2.0", 24, link.index),
                                via_interface("2001:db8:5::", 64, link.index)}) {
      auto gone = h.remove(r);
      ASSERT_FALSE(gone.has_value()) << r.destination.to_string();
      EXPECT_EQ(gone.error().os_error, ESRCH) << r.destination.to_string();
    }
  });
}

TEST(RoutingSocket, InterfaceIndexLookup) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_network_namespace([] {
    auto routing = system_routing_socket();
    EXPECT_EQ(routing->interface_index("lo"), 1u);
    EXPECT_EQ(routing->interface_index("utun999"), 0u);
    EXPECT_EQ(routing->interface_index(std::string("lo\0x", 4)), 0u);
    EXPECT_EQ(routing->interface_index(""), 0u);
  });
}

}  // namespace
}  // namespace korvo::platform
