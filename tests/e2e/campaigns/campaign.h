#pragma once
// The local provider both campaigns run against: two cities served by the harness's WireGuard
// server, each named by a host name that the provider's resolver answers, and the user's own
// DNS settings on the machine before any tunnel.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "e2e/daemon.h"
#include "e2e/harness.h"
#include "e2e/leak_probe.h"
#include "e2e/system_state.h"
#include "e2e/tunnel_config.h"

namespace korvo::e2e::campaign {

struct City {
  std::string name;
  std::string host;
  std::string address;
  std::uint16_t port;
  std::string endpoint() const { return host + ":" + std::to_string(port); }
};

// City A: the server at its own address. City B: the same server at a second address and port.
inline City city_a(const Harness& h) {
  return {"Alpha", "vpn-a.korvovpn.example", h.gateway_v4, h.server_wg_port};
}
inline City city_b(const Harness&) {
  return {"Beta", "vpn-b.korvovpn.example", "203.0.113.20", 51821};
}

// The resolver's script; `hold_b_ms` keeps the answer for city B back that long.
inline std::string dns_script(const Harness& h, int hold_b_ms = 0) {
  const City a = city_a(h), b = city_b(h);
  std::string script = a.host + " A " + a.address + "\n" + b.host + " A " + b.address;
  if (hold_b_ms > 0) script += " delay=" + std::to_string(hold_b_ms);
  return script + "\n";
}

// Serves city B beside city A.
inline std::expected<void, std::string> add_cities(const Harness& h) {
  const City b = city_b(h);
  return add_server_alias(h, b.address, b.port);
}

// The counter takes both cities' endpoints as tunnel traffic.
inline std::expected<void, std::string> count_cities_as_tunnel(const Harness& h,
                                                               LeakCounter& counter) {
  const City a = city_a(h), b = city_b(h);
  if (auto r = counter.allow_endpoint(a.address, a.port); !r) return r;
  return counter.allow_endpoint(b.address, b.port);
}

// The request the app sends for a city: the device's key and addresses, the provider's resolver
// as the tunnel's DNS.
inline wireguard::WireGuardConfiguration city_config(const Harness& h, const City& city) {
  auto config = tunnel_config(h, city.name, city.name + " location");
  config.set_endpoint(city.endpoint());
  config.add_dns(h.dns_v4);
  return config;
}

// The machine's own DNS before any tunnel: two enabled services with settings of their own.
inline std::string user_services() {
  return "Ethernet\tenabled\t192.0.2.1\thome.example\n"
         "Wi-Fi\tenabled\t192.0.2.53 2001:db8:1::1\toffice.example lab.example\n";
}

inline std::string server_tunnel_v4(const Harness& h) {
  return h.server_tun_v4.substr(0, h.server_tun_v4.find('/'));
}

// The tunnel's interface: the utun link that is a tunnel device (other links may carry such a
// name too); empty when there is none.
inline std::string tunnel_interface(const Harness& h) {
  auto r = h.client({"sh", "-c",
                     "ip -o link show | grep 'link/none' | grep -o '^[0-9]*: utun[0-9]*' | "
                     "grep -o 'utun[0-9]*' | head -n1"},
                    10s);
  std::string name = r.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// One ping through the tunnel to the server's tunnel address gets its answer. The ping is bound
// to the tunnel interface: it can only go through the tunnel (the server namespace holds the
// server's tunnel address too, so a plain ping would find it around a missing tunnel), and it
// never leaves by the physical interface itself.
inline bool tunnel_answers(const Harness& h) {
  const std::string dev = tunnel_interface(h);
  if (dev.empty()) return false;
  return h.client({"ping", "-c1", "-W1", "-I", dev, server_tunnel_v4(h)}, 10s).ok();
}

// A harness in `h` with the provider's resolver (`hold_b_ms` as for dns_script), both cities and
// the user's own DNS settings.
inline void provider_up(std::optional<Harness>& h, int hold_b_ms = 0) {
  auto up = Harness::up();
  ASSERT_TRUE(up) << up.error();
  h.emplace(std::move(*up));
  ASSERT_TRUE(h->dns_script(dns_script(*h, hold_b_ms)));
  auto cities = add_cities(*h);
  ASSERT_TRUE(cities) << cities.error();
  auto dns = set_user_dns(*h, user_services());
  ASSERT_TRUE(dns) << dns.error();
}

// Asks the daemon for `city` and waits until the tunnel answers.
inline void connect(const Harness& h, Daemon& d, const City& city) {
  auto r = d.set_configuration(city_config(h, city));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status()) << r->message();
  ASSERT_TRUE(eventually([&] { return tunnel_answers(h); }, 60s))
      << "no traffic through the tunnel to " << city.endpoint() << "\n"
      << d.output_text() << d.own_log();
}

}  // namespace korvo::e2e::campaign
