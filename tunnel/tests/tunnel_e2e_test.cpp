// The tunnel against a real wireguard-go server in the namespace harness: the driver program runs
// the library in the client namespace with the real utun layer, routing socket and stand-in tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "e2e/harness.h"

namespace korvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class TunnelE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = skip_reason()) GTEST_SKIP() << *reason;
    auto up = Harness::up();
    ASSERT_TRUE(up) << up.error();
    h.emplace(std::move(*up));
  }

  std::vector<std::string> driver_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {KORVO_TUNNEL_DRIVER,
                                     "--private-key-file", h->client_wg_keyfile,
                                     "--peer-key", h->server_wg_pubkey,
                                     "--endpoint", h->server_wg_endpoint,
                                     "--address", h->client_tun_v4,
                                     "--address", h->client_tun_v6,
                                     "--allowed-ip", "0.0.0.0/0",
                                     "--allowed-ip", "::/0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  Process spawn_driver(std::vector<std::string> extra = {}) {
    auto p = h->client_spawn(driver_args(std::move(extra)));
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  bool wait_running(Process& p, std::chrono::milliseconds limit = 30s) {
    return eventually([&] {
      auto out = p.stdout_text();
      return out.find("driver: running on ") != std::string::npos || out.find("start failed") != std::string::npos ||
             !p.running();
    }, limit) && p.stdout_text().find("driver: running on ") != std::string::npos;
  }

  std::string interface_of(const Process& p) {
    std::smatch m;
    std::string out = p.stdout_text();
    if (std::regex_search(out, m, std::regex("started successfully on interface: (utun[0-9]+)"))) return m[1];
    return "";
  }

  int stop_driver(Process& p) {
    p.signal(SIGTERM);
    auto code = p.wait(30s);
    return code.value_or(-1);
  }

  std::string client_out(const std::vector<std::string>& argv) {
    auto r = h->client(argv);
    EXPECT_TRUE(r.ok()) << r.describe();
    return r.out;
  }

  std::uint64_t server_rx_bytes() {
    auto r = h->server({"wg", "show", h->server_wg_if, "transfer"});
    std::istringstream in(r.out);
    std::string peer;
    std::uint64_t rx = 0, tx = 0;
    in >> peer >> rx >> tx;
    return rx;
  }

  std::optional<Harness> h;
};

TEST_F(TunnelE2eTest, CarriesTrafficThroughTheTunnelAndStopRestoresTheSystem) {
  const std::string routes4_before = client_out({"ip", "-4", "route", "show"});
  const std::string routes6_before = client_out({"ip", "-6", "route", "show"});
  const std::string resolv_before = client_out({"cat", "/etc/resolv.conf"});

  auto driver = spawn_driver({"--dns", h->dns_v4});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  const std::string utun = interface_of(driver);
  ASSERT_FALSE(utun.empty()) << driver.stdout_text();
  EXPECT_THAT(driver.stdout_text(), HasSubstr("WireGuard handshake completed successfully!"));
  EXPECT_THAT(driver.stdout_text(), HasSubstr("DNS configured: [" + h->dns_v4 + "]"));

  // Routes: both halves of each family on the tunnel, and the server through the gateway.
  const std::string routes4 = client_out({"ip", "-4", "route", "show"});
  const std::string routes6 = client_out({"ip", "-6", "route", "show"});
  EXPECT_THAT(routes4, HasSubstr("0.0.0.0/1 dev " + utun));
  EXPECT_THAT(routes4, HasSubstr("128.0.0.0/1 dev " + utun));
  EXPECT_THAT(routes4, HasSubstr("192.0.2.1 via 192.0.2.1"));
  EXPECT_THAT(routes6, HasSubstr("::/1 dev " + utun));
  EXPECT_THAT(routes6, HasSubstr("8000::/1 dev " + utun));
  EXPECT_THAT(client_out({"ip", "route", "get", h->internet_v4}), HasSubstr("dev " + utun));
  EXPECT_THAT(client_out({"ip", "-6", "route", "get", h->internet_v6}), HasSubstr("dev " + utun));
  // The services' DNS points at the tunnel's server.
  EXPECT_THAT(client_out({"cat", "/etc/resolv.conf"}), HasSubstr("nameserver " + h->dns_v4));

  // Ping and TCP to the server's tunnel address and to the "internet", through the server's
  // WireGuard interface.
  for (const auto& target : {h->server_tun_v4, h->internet_v4, h->server_tun_v6, h->internet_v6}) {
    auto r = h->client({"ping", "-c", "2", "-W", "2", target});
    EXPECT_TRUE(r.ok()) << target << "\n" << r.describe();
  }
  for (const auto& target : {h->server_tun_v4, h->internet_v4}) {
    const auto rx_before = server_rx_bytes();
    auto server = h->server_spawn({"iperf3", "-s", "-1", "-B", target});
    ASSERT_TRUE(server) << server.error();
    RunResult last;
    bool done = eventually([&] {
      last = h->client({"iperf3", "-c", target, "-t", "1", "--connect-timeout", "1000"}, 20s);
      return last.ok();
    }, 20s);
    EXPECT_TRUE(done) << "TCP transfer to " << target << "\n" << last.describe();
    // The transfer crossed the server's WireGuard interface.
    EXPECT_GT(server_rx_bytes(), rx_before + 1'000'000) << h->server({"wg", "show", h->server_wg_if}).out;
  }

  ASSERT_EQ(stop_driver(driver), 0) << driver.stdout_text() << driver.stderr_text();
  const std::string out = driver.stdout_text();
  EXPECT_THAT(out, HasSubstr("Restoring original DNS configuration..."));
  EXPECT_THAT(out, HasSubstr("All routes cleaned up successfully"));
  EXPECT_THAT(out, HasSubstr("Event loop finished successfully"));
  EXPECT_THAT(out, HasSubstr("Interface " + utun + " successfully removed"));
  EXPECT_THAT(out, HasSubstr("WireGuard tunnel stopped"));
  EXPECT_THAT(out, HasSubstr("driver: stop returned ok status=Stopped"));

  EXPECT_THAT(client_out({"ip", "link", "show"}), Not(HasSubstr("utun")));
  EXPECT_EQ(client_out({"ip", "-4", "route", "show"}), routes4_before);
  EXPECT_EQ(client_out({"ip", "-6", "route", "show"}), routes6_before);
  EXPECT_EQ(client_out({"cat", "/etc/resolv.conf"}), resolv_before);
}

TEST_F(TunnelE2eTest, WithoutDefaultRouteTheTimerAddsTheServerRouteOnceOneAppears) {
  client_out({"ip", "-4", "route", "del", "default"});
  auto driver = spawn_driver({"--timer-ms", "300"});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  EXPECT_THAT(driver.stderr_text(), HasSubstr("Warning: Server route not configured (no internet connection)\n"
                                              "VPN will auto-recover when network connectivity is restored\n"));
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(driver.stdout_text(), Not(HasSubstr("Network connectivity detected")));

  client_out({"ip", "-4", "route", "add", "default", "via", h->gateway_v4});
  const std::string repaired = "[#] Successfully added server route! VPN recovered from network disconnect";
  ASSERT_TRUE(eventually([&] { return driver.stdout_text().find(repaired) != std::string::npos; }, 10s))
      << driver.stdout_text();
  std::this_thread::sleep_for(1s);
  const std::string out = driver.stdout_text();
  EXPECT_EQ(occurrences(out, "[#] Network connectivity detected! Adding server route 192.0.2.1 via 192.0.2.1"), 1u);
  EXPECT_EQ(occurrences(out, repaired), 1u);
  EXPECT_THAT(client_out({"ip", "-4", "route", "show"}), HasSubstr("192.0.2.1 via 192.0.2.1"));
  auto ping = h->client({"ping", "-c", "1", "-W", "2", h->internet_v4});
  EXPECT_TRUE(ping.ok()) << ping.describe();

  ASSERT_EQ(stop_driver(driver), 0);
  EXPECT_THAT(driver.stdout_text(), HasSubstr("[#] Successfully removed route 192.0.2.1"));
  EXPECT_THAT(client_out({"ip", "-4", "route", "show"}), Not(HasSubstr("192.0.2.1 via")));
}

TEST_F(TunnelE2eTest, UnansweredHandshakeWarnsAndTheTunnelStillRuns) {
  auto args = driver_args({"--handshake-timeout-ms", "2000"});
  // A port where nobody listens.
  for (auto& a : args)
    if (a == h->server_wg_endpoint) a = "192.0.2.1:51999";
  auto p = h->client_spawn(args);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(wait_running(*p)) << p->stdout_text() << p->stderr_text();
  EXPECT_THAT(p->stderr_text(), HasSubstr("Warning: Initial handshake failed: Handshake timeout: no response from "
                                          "peer after 2s\nTunnel will remain up and handshake will be retried "
                                          "automatically\n"));
  EXPECT_THAT(p->stdout_text(), HasSubstr("driver: start returned status=Running"));
  ASSERT_EQ(stop_driver(*p), 0);
  EXPECT_THAT(p->stdout_text(), HasSubstr("driver: stop returned ok status=Stopped"));
}

TEST_F(TunnelE2eTest, TwoConcurrentStopsBothReturnStopped) {
  auto driver = spawn_driver({"--double-stop", "--dns", h->dns_v4});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  const std::string resolv_running = client_out({"cat", "/etc/resolv.conf"});
  ASSERT_EQ(stop_driver(driver), 0);
  const std::string out = driver.stdout_text();
  EXPECT_EQ(occurrences(out, "driver: stop returned ok status=Stopped"), 2u) << out;
  EXPECT_EQ(occurrences(out, "Restoring original DNS configuration..."), 1u);
  EXPECT_EQ(occurrences(out, "Waiting for event loop to finish..."), 1u);
  EXPECT_THAT(client_out({"ip", "link", "show"}), Not(HasSubstr("utun")));
  EXPECT_THAT(client_out({"cat", "/etc/resolv.conf"}), Not(HasSubstr("nameserver " + h->dns_v4)));
}

}  // namespace
}  // namespace korvo::e2e
