#include <gtest/gtest.h>

#include <future>

#include "korvo/provider_settings.h"
#include "manager_fakes.h"
#include "tunnel/output.h"

namespace korvo::daemon {
namespace {

using namespace testing;

std::string settings_v4() { return settings::kProviderResolverV4; }
std::string settings_v6() { return settings::kProviderResolverV6; }

TEST(SetConfiguration, WhileDisconnectedBuildsSavesAndStarts) {
  ManagerFixture f;
  auto m = f.shared->lock();
  auto r = m->set_configuration(sample_config());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  ASSERT_TRUE(eventually([&] { return f.tunnels->last() && f.tunnels->last()->running; }));
  EXPECT_TRUE(m->is_connected());
  EXPECT_TRUE(f.marker_exists());
  EXPECT_FALSE(has_line(f.logs, "stop_tunnel_internal called"));

  // The keychain and the configuration in force keep the client's endpoint text; the tunnel
  // and the kill switch use the resolved address with the endpoint's port.
  EXPECT_EQ(f.persistence->load_config()->endpoint, "vpn.example:443");
  EXPECT_EQ(m->get_configuration()->endpoint, "vpn.example:443");
  EXPECT_EQ(m->resolved_endpoint(), "192.0.2.7:443");
  const auto& wg = f.tunnels->last()->config;
  ASSERT_EQ(wg.peers.size(), 1u);
  EXPECT_EQ(wg.peers[0].endpoint->to_string(), "192.0.2.7:443");
  ASSERT_EQ(wg.peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(wg.peers[0].allowed_ips[0].to_string(), "0.0.0.0/0");
  EXPECT_EQ(wg.peers[0].allowed_ips[1].to_string(), "::/0");
  EXPECT_EQ(wg.peers[0].persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(wg.mtu, 1420);
  ASSERT_EQ(wg.dns.size(), 1u) << "the configuration's DNS fills the empty optional list";
  EXPECT_EQ(m->get_optional_configuration().dns, std::vector<std::string>{"10.64.0.1"});
  EXPECT_TRUE(has_line(f.logs, "info korvovpn_service::tunnel::tunnel_manager set_configuration called with endpoint: vpn.example:443, location: Testland, addresses_count: 2, dns_count: 1"));
  EXPECT_TRUE(has_line(f.logs, "set_configuration succeeded"));
}

TEST(SetConfiguration, WhileConnectedStopsFirstAndRestarts) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->set_configuration(sample_config()));
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  auto first = f.tunnels->last();
  ASSERT_TRUE(m->set_configuration(sample_config("192.0.2.9:51820")));
  ASSERT_TRUE(eventually([&] { return f.tunnels->last() != first && f.tunnels->last()->running; }));
  EXPECT_FALSE(first->running) << "the old tunnel was stopped";
  EXPECT_TRUE(has_line(f.logs, "stop_tunnel_internal called with delete_connection_state: true"));
  EXPECT_TRUE(has_line(f.logs, "Deleting connection state (user disconnect)"));
  EXPECT_TRUE(f.marker_exists()) << "written again by the new task";
}

TEST(SetConfiguration, FailedBuildKeepsPreviousButConnectionIsGone) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->set_configuration(sample_config()));
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  auto r = m->set_configuration(sample_config("nowhere.example:443"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid WireGuard result: Failed to resolve endpoint 'nowhere.example': Domain name not found");
  EXPECT_TRUE(has_line(f.logs, "error korvovpn_service::tunnel::tunnel_manager Failed to resolve endpoint 'nowhere.example:443': "));
  EXPECT_EQ(m->get_configuration()->endpoint, "vpn.example:443");
  EXPECT_EQ(f.persistence->load_config()->endpoint, "vpn.example:443") << "nothing saved";
  EXPECT_FALSE(m->is_connected());
  EXPECT_FALSE(f.marker_exists());
  EXPECT_EQ(f.tunnels->count(), 1u);
}

TEST(SetConfiguration, KeychainFailureOnlyWarns) {
  ManagerFixture f;
  f.store->fail_writes = true;
  auto m = f.shared->lock();
  auto r = m->set_configuration(sample_config());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(has_line(f.logs, "warning korvovpn_service::tunnel::tunnel_manager Failed to persist configuration: Failed to save to keychain: "));
  EXPECT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
}

TEST(BuildTunnel, EndpointPortAndSettingsTable) {
  struct Case {
    const char* endpoint;
    std::optional<std::uint16_t> endpoint_port;
    std::uint16_t want_port;
    const char* warning;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"vpn.example", std::nullopt, 51820, nullptr},
      {"vpn.example", 51821, 51821, nullptr},
      {"vpn.example:443", 51821, 443, nullptr},
      {"vpn.example:+443", std::nullopt, 443, nullptr},
      {"vpn.example:44x", std::nullopt, 51820,
       "Failed to parse port from endpoint '44x': invalid digit found in string, using default port 51820"},
      {"vpn.example:", 51821, 51821,
       "Failed to parse port from endpoint '': cannot parse integer from empty string, using default port 51821"},
      {"vpn.example:70000", std::nullopt, 51820,
       "Failed to parse port from endpoint '70000': number too large to fit in target type, using default port 51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ManagerFixture f;
    auto m = f.shared->lock();
    OptionalConfig oc;
    oc.endpoint_port = c.endpoint_port;
    m->replace_optional_config(oc);
    auto r = m->build_tunnel_from_config(sample_config(c.endpoint));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(f.tunnels->last()->config.peers[0].endpoint->port, c.want_port);
    EXPECT_EQ(has_line(f.logs, "Failed to parse port"), c.warning != nullptr);
    if (c.warning) {
      EXPECT_TRUE(has_line(f.logs, c.warning));
    }
    EXPECT_FALSE(m->is_connected()) << "a build starts nothing";
  }
}

TEST(BuildTunnel, FailuresLeaveTheManagerAsItWas) {
  struct Case {
    const char* name;
    std::function<void(ConfigurationData&, OptionalConfig&)> change;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"no address", [](ConfigurationData& c, OptionalConfig&) { c.addresses.clear(); },
       "Failed to build peer configuration: "},
      {"MTU above 1500", [](ConfigurationData&, OptionalConfig& o) { o.mtu = 1501; }, "Failed to set MTU: "},
      {"bad public key", [](ConfigurationData& c, OptionalConfig&) { c.public_key = "abc"; },
       "Failed to parse peer public key: "},
      {"bad private key", [](ConfigurationData& c, OptionalConfig&) { c.private_key = "AAAA"; },
       "Failed to parse private key: "},
      {"bad address", [](ConfigurationData& c, OptionalConfig&) { c.addresses = {"10.64.0.2/33"}; },
       "Failed to parse address '10.64.0.2/33': "},
      {"two colons", [](ConfigurationData& c, OptionalConfig&) { c.endpoint = "[2001:db8::1]:51820"; },
       "Endpoint '[2001:db8::1]:51820' has unexpected format, using default port 51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
    auto config = sample_config("192.0.2.9:51820");
    OptionalConfig oc;
    c.change(config, oc);
    m->replace_optional_config(oc);
    EXPECT_FALSE(m->build_tunnel_from_config(config));
    EXPECT_TRUE(has_line(f.logs, c.log)) << f.logs.text();
    EXPECT_EQ(m->get_configuration()->endpoint, "vpn.example:443");
    EXPECT_EQ(f.tunnels->count(), 1u);
  }
}

TEST(BuildTunnel, OptionalDnsAndKeepalive) {
  ManagerFixture f;
  auto m = f.shared->lock();
  OptionalConfig oc;
  oc.dns = {"192.0.2.53", "dns.example", "2001:db8::53"};
  oc.persistent_keepalive = 60;
  oc.mtu = 1500;
  m->replace_optional_config(oc);
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  const auto& wg = f.tunnels->last()->config;
  ASSERT_EQ(wg.dns.size(), 2u);
  EXPECT_EQ(wg.dns[1].to_string(), "2001:db8::53");
  EXPECT_EQ(wg.mtu, 1500);
  EXPECT_EQ(wg.peers[0].persistent_keepalive, std::chrono::seconds(60));
  EXPECT_TRUE(has_line(f.logs, "Adding 3 DNS servers to tunnel config"));
  EXPECT_TRUE(has_line(f.logs, "Failed to parse DNS server 'dns.example': invalid IP address syntax, skipping"));
  EXPECT_EQ(m->get_optional_configuration().dns.size(), 3u) << "the configuration's DNS is not used";
}

TEST(StartTunnel, DecisionTable) {
  {
    ManagerFixture f;
    auto m = f.shared->lock();
    auto r = m->start_tunnel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid WireGuard result: No configuration set");
    EXPECT_TRUE(has_line(f.logs, "error korvovpn_service::tunnel::tunnel_manager start_tunnel failed: No configuration set"));
    EXPECT_EQ(f.pf->builds, 0);
  }
  {  // flag set, kill switch off: switched on before the start
    ManagerFixture f;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
    m->state()->value.kill_switch_enabled = true;
    ASSERT_TRUE(m->start_tunnel());
    EXPECT_TRUE(has_line(f.logs, "Kill switch is enabled, activating before tunnel start"));
    EXPECT_TRUE(f.pf->is_pf_on());
    ASSERT_TRUE(f.pf->rules);
    ASSERT_EQ(f.pf->rules->endpoints.size(), 1u);
    EXPECT_EQ(f.pf->rules->endpoints[0].port, 443) << "the port the tunnel really uses";
    // Already on: no second enable.
    ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
    ASSERT_TRUE(m->stop_tunnel());
    const int enables = f.pf->enables;
    ASSERT_TRUE(m->start_tunnel());
    EXPECT_EQ(f.pf->enables, enables);
    EXPECT_TRUE(f.pf->is_pf_on()) << "a stop never touches the kill switch";
  }
  {  // failing enable only warns; the task still runs
    ManagerFixture f;
    f.pf->fail_enable = true;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
    m->state()->value.kill_switch_enabled = true;
    ASSERT_TRUE(m->start_tunnel());
    EXPECT_TRUE(has_line(f.logs, "Failed to enable kill switch before tunnel start: Failed to enable kill switch: pfctl: enable refused"));
    EXPECT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  }
}

TEST(TunnelTask, FailedStartKeepsMarkerAndIsReportedByTheNextStop) {
  ManagerFixture f;
  f.tunnels->fail_next_start = true;
  auto m = f.shared->lock();
  m->state()->value.kill_switch_enabled = true;
  ASSERT_TRUE(m->set_configuration(sample_config()));
  ASSERT_TRUE(eventually([&] { return has_line(f.logs, "Tunnel failed but kill switch remains active"); }));
  EXPECT_FALSE(m->is_connected());
  EXPECT_FALSE(m->get_status().connected_at);
  EXPECT_TRUE(f.marker_exists());
  EXPECT_TRUE(has_line(f.logs, "error korvovpn_service::tunnel::tunnel_manager Tunnel failed during operation: Generic"));

  auto r = m->stop_tunnel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "utun creation failed");
  EXPECT_TRUE(has_line(f.logs, "Tunnel handle returned error: "));
  EXPECT_TRUE(f.marker_exists());
  auto again = m->stop_tunnel();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_FALSE(f.marker_exists());
}

TEST(StopTunnel, Variants) {
  {
    ManagerFixture f;
    auto m = f.shared->lock();
    m->state()->value.kill_switch_enabled = true;
    auto r = m->stop_tunnel();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "no tunnel object";
    const auto lines = f.logs.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "info korvovpn_service::tunnel::tunnel_manager stop_tunnel_internal called with delete_connection_state: true");
    EXPECT_EQ(lines[1], "info korvovpn_service::tunnel::tunnel_manager Kill switch is enabled and will remain active after tunnel stop (blocks all traffic)");
    EXPECT_EQ(lines[2], "info korvovpn_service::tunnel::tunnel_manager stop_tunnel_internal succeeded (no tunnel to stop)");
  }
  {
    ManagerFixture f;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->set_configuration(sample_config()));
    ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
    f.clock_now += std::chrono::milliseconds(59'900);
    EXPECT_EQ(m->get_connection_duration(), 59u);
    auto r = m->stop_tunnel_for_shutdown();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(f.tunnels->last()->running);
    EXPECT_FALSE(m->is_connected());
    EXPECT_EQ(m->get_connection_duration(), std::nullopt);
    EXPECT_TRUE(f.marker_exists()) << "kept for the next start";
    EXPECT_TRUE(has_line(f.logs, "Preserving connection state for auto-reconnect after restart"));
    EXPECT_TRUE(m->has_tunnel()) << "the stopped object stays";
  }
}

// A stop that comes while a start is still on its way leaves nothing running.
TEST(StopTunnel, DuringAHeldStartLeavesNothingRunning) {
  for (const bool before_lock : {true, false}) {
    SCOPED_TRACE(before_lock ? "start not yet at the tunnel's lock" : "start holding the tunnel's lock");
    ManagerFixture f;
    auto gate = std::make_shared<Gate>();
    (before_lock ? f.tunnels->before_lock : f.tunnels->in_lock) = gate;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->set_configuration(sample_config()));
    auto tunnel = f.tunnels->last();
    std::thread opener([gate] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gate->open();
    });
    auto r = m->stop_tunnel();
    opener.join();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(tunnel->running);
    EXPECT_EQ(tunnel->starts, 1);
    EXPECT_FALSE(m->is_connected());
    EXPECT_FALSE(f.marker_exists());
  }
}

// A second start while the first is on its way spawns no second task, which would find the
// tunnel starting, fail and mark the state disconnected while the first brings it up.
TEST(StartTunnel, WhileAStartIsPendingSpawnsNoSecondTask) {
  ManagerFixture f;
  auto gate = std::make_shared<Gate>();
  f.tunnels->in_lock = gate;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  ASSERT_TRUE(m->start_tunnel());
  ASSERT_TRUE(m->start_tunnel());
  gate->open();
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.tunnels->last()->starts, 1);
  EXPECT_TRUE(m->is_connected());
}

TEST(StopTunnel, NewConfigurationDuringAHeldStartStopsIt) {
  ManagerFixture f;
  auto gate = std::make_shared<Gate>();
  f.tunnels->before_lock = gate;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->set_configuration(sample_config()));
  auto first = f.tunnels->last();
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate->open();
  });
  ASSERT_TRUE(m->set_configuration(sample_config("192.0.2.9:51820")));
  opener.join();
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  EXPECT_FALSE(first->running) << "two tunnels never run";
}

// A start held before it marks the state connected is seen by every caller that decides on a
// stop; each stops it before anything else, so no tunnel comes up after it.
TEST(PendingStart, SwitchOffStopsIt) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  auto hold = f.hold_next_clock_read();
  ASSERT_TRUE(m->start_tunnel());
  auto tunnel = f.tunnels->last();
  std::expected<bool, KorvoError> r;
  {
    OpenWhen opener(hold, [&] { return tunnel->stops > 0; });
    r = m->toggle_vpn(false);
  }
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r) << "the tunnel object was stopped";
  EXPECT_TRUE(has_line(f.logs, "stop_tunnel_internal succeeded"));
  EXPECT_EQ(tunnel->starts, 1);
  EXPECT_FALSE(tunnel->running);
  EXPECT_FALSE(m->is_connected());
  EXPECT_FALSE(f.marker_exists());
}

TEST(PendingStart, NewOptionalSettingsStopItBeforeReplacingTheTunnel) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  auto hold = f.hold_next_clock_read();
  ASSERT_TRUE(m->start_tunnel());
  auto first = f.tunnels->last();
  OptionalConfig oc;
  oc.mtu = 1300;
  {
    OpenWhen opener(hold, [&] { return first->stops > 0; });
    ASSERT_EQ(m->set_optional_configuration(oc), true);
  }
  EXPECT_EQ(first->starts, 1);
  EXPECT_FALSE(first->running) << "the replaced tunnel object was left running";
  ASSERT_EQ(f.tunnels->count(), 2u);
  EXPECT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }))
      << "the pending start is carried on with the new settings";
  EXPECT_EQ(f.tunnels->last()->config.mtu, 1300);
}

TEST(KillSwitchSetting, DecisionTable) {
  struct Case {
    bool request, pf_before;
    bool want_flag, want_pf;
    const char* line;
  };
  const std::vector<Case> cases = {
      {true, true, true, true, "Kill switch is already active, no action needed"},
      {false, false, false, false, "Kill switch is already inactive, no action needed"},
      {true, false, true, true, "Kill switch PF firewall activated successfully"},
      {false, true, false, false, "Kill switch PF firewall deactivated successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ManagerFixture f;
    auto m = f.shared->lock();
    if (c.pf_before) {
      ASSERT_TRUE(m->enable_killswitch_internal());
    }
    ASSERT_TRUE(m->set_kill_switch(c.request));
    EXPECT_TRUE(has_line(f.logs, c.line));
    EXPECT_EQ(m->get_status().kill_switch_enabled, c.want_flag);
    EXPECT_EQ(f.persistence->load_state()->kill_switch_enabled, c.want_flag) << "persisted every time";
    EXPECT_EQ(f.pf->is_pf_on(), c.want_pf);
  }
}

TEST(KillSwitchSetting, FailuresRevertTheFlag) {
  {
    ManagerFixture f;
    f.pf->fail_enable = true;
    auto m = f.shared->lock();
    auto r = m->set_kill_switch(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Invalid WireGuard result: Failed to enable kill switch: Failed to enable kill switch: pfctl: enable refused");
    EXPECT_FALSE(m->get_status().kill_switch_enabled);
    EXPECT_FALSE(f.persistence->load_state()->kill_switch_enabled);
  }
  {
    ManagerFixture f;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->set_kill_switch(true));
    f.pf->fail_disable = true;
    auto r = m->set_kill_switch(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Invalid WireGuard result: Failed to disable kill switch: Failed to disable kill switch: pfctl: disable refused");
    EXPECT_TRUE(m->get_status().kill_switch_enabled);
    EXPECT_TRUE(f.persistence->load_state()->kill_switch_enabled);
  }
}

// pf switched off elsewhere, then the user switches the kill switch off and on again.
TEST(KillSwitchSetting, OffReleasesAStaleInstanceSoOnWorksAgain) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->set_kill_switch(true));
  f.pf->set_pf_on(false);
  ASSERT_TRUE(m->set_kill_switch(false));
  EXPECT_FALSE(f.killswitch->holds_instance());
  ASSERT_TRUE(m->set_kill_switch(true));
  EXPECT_TRUE(f.pf->is_pf_on());
}

// pf switched off elsewhere (lockdown-clear) while the daemon still holds its kill switch: a
// request to switch it on, and a start with the flag set, release the stale instance and
// enable afresh.
TEST(KillSwitchSetting, PfSwitchedOffElsewhereIsEnabledAfresh) {
  {
    ManagerFixture f;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->set_kill_switch(true));
    f.pf->set_pf_on(false);
    auto r = m->set_kill_switch(true);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(f.pf->is_pf_on());
    EXPECT_EQ(f.pf->live, 1);
    EXPECT_TRUE(m->get_status().kill_switch_enabled);
    EXPECT_TRUE(f.persistence->load_state()->kill_switch_enabled);
  }
  {
    ManagerFixture f;
    auto m = f.shared->lock();
    ASSERT_TRUE(m->set_kill_switch(true));
    ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
    f.pf->set_pf_on(false);
    ASSERT_TRUE(m->start_tunnel());
    EXPECT_TRUE(f.pf->is_pf_on()) << "the start is protected at once";
    ASSERT_TRUE(f.pf->rules);
    EXPECT_EQ(f.pf->rules->endpoints.size(), 1u);
    EXPECT_FALSE(has_line(f.logs, "Failed to enable kill switch before tunnel start"));
  }
}

// The log lines show the port the rule uses: the one in the endpoint the tunnel sends to.
TEST(KillSwitchParameters, LogLinesShowThePortOfTheRule) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config("vpn.example:443")));
  ASSERT_TRUE(m->set_kill_switch(true));
  ASSERT_EQ(f.pf->rules->endpoints.size(), 1u);
  EXPECT_EQ(f.pf->rules->endpoints[0].port, 443);
  EXPECT_TRUE(has_line(f.logs, "endpoint: Some(\"192.0.2.7:443\"):443, dns_servers:"));
  EXPECT_TRUE(has_line(f.logs, "info korvovpn_service::tunnel::tunnel_manager   - VPN Port: 443\n"));
  EXPECT_FALSE(has_line(f.logs, "51820"));
}

TEST(KillSwitchParameters, FollowTheConfigurationInForce) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->set_kill_switch(true));  // block-all: only the fixed allowances
  ASSERT_EQ(f.pf->rules->allowed.size(), 2u);
  EXPECT_TRUE(f.pf->rules->tunnel_only.empty());
  EXPECT_TRUE(f.pf->rules->endpoints.empty());
  EXPECT_TRUE(has_line(f.logs, "No VPN configuration available - enabling kill switch in BLOCK-ALL mode (allow_lan=false)"));

  auto config = sample_config("vpn.example");
  config.addresses = {"10.64.0.2/24"};
  ASSERT_TRUE(m->build_tunnel_from_config(config));
  // The build brought the rules up to date: one host address and the configuration's DNS on the
  // tunnel only, and the server at the tunnel's port.
  ASSERT_EQ(f.pf->reloads, 1);
  std::vector<std::string> allowed, tunnel_only;
  for (const auto& a : f.pf->rules->allowed) allowed.push_back(a.to_pf_rule());
  for (const auto& a : f.pf->rules->tunnel_only) tunnel_only.push_back(a.to_pf_rule());
  EXPECT_EQ(allowed, (std::vector<std::string>{settings_v4(), settings_v6()}));
  EXPECT_EQ(tunnel_only, (std::vector<std::string>{"10.64.0.2/32", "10.64.0.1"}));
  ASSERT_EQ(f.pf->rules->endpoints.size(), 1u);
  EXPECT_EQ(SocketAddress({f.pf->rules->endpoints[0].ip, f.pf->rules->endpoints[0].port}).to_string(), "192.0.2.7:51820");

  OptionalConfig oc;
  oc.endpoint_port = 51999;
  m->set_optional_config(oc);
  EXPECT_EQ(f.pf->reloads, 2);
  EXPECT_EQ(f.pf->rules->endpoints[0].port, 51820) << "the tunnel was not rebuilt yet";

  m->set_current_config(std::nullopt);
  EXPECT_TRUE(f.pf->rules->endpoints.empty()) << "back to block-all";
  EXPECT_EQ(f.pf->rules->allowed.size(), 2u);
  EXPECT_TRUE(f.pf->rules->tunnel_only.empty());
}

TEST(Operations, ToggleRemoveOptionalAndKeyUpdate) {
  ManagerFixture f;
  auto m = f.shared->lock();
  auto t = m->toggle_vpn(true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "Invalid WireGuard result: No configuration set");
  EXPECT_FALSE(has_line(f.logs, "toggle_vpn succeeded"));

  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  EXPECT_EQ(m->toggle_vpn(false), false) << "nothing to do while disconnected";
  EXPECT_EQ(m->toggle_vpn(true), true);
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  EXPECT_EQ(m->toggle_vpn(true), true) << "already connected";
  EXPECT_EQ(f.tunnels->last()->starts, 1);
  EXPECT_EQ(m->toggle_vpn(false), true);
  EXPECT_FALSE(f.tunnels->last()->running);

  // Optional settings while disconnected: rebuilt, not started; stored.
  OptionalConfig oc;
  oc.mtu = 1280;
  EXPECT_EQ(m->set_optional_configuration(oc), true);
  EXPECT_EQ(f.tunnels->count(), 2u);
  EXPECT_FALSE(f.tunnels->last()->running);
  EXPECT_EQ(f.tunnels->last()->config.mtu, 1280);
  EXPECT_EQ(f.persistence->load_optional_config()->mtu, 1280);

  // While connected: stopped and set again.
  ASSERT_EQ(m->toggle_vpn(true), true);
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  oc.mtu = 1300;
  EXPECT_EQ(m->set_optional_configuration(oc), true);
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load() && f.tunnels->last()->config.mtu == 1300; }));

  // Key and addresses: exactly two addresses; the stored endpoint keeps its host name.
  ASSERT_EQ(m->update_configuration_key_ip(kServerKey, "10.64.0.3/32", "fd00:64::3/128"), true);
  EXPECT_EQ(m->get_configuration()->addresses, (std::vector<std::string>{"10.64.0.3/32", "fd00:64::3/128"}));
  auto stored = f.persistence->load_config();
  EXPECT_EQ(stored->endpoint, "vpn.example:443");
  EXPECT_EQ(stored->private_key, kServerKey);

  // Remove with the kill switch on: switched off first, everything gone, optional settings stay.
  ASSERT_TRUE(m->set_kill_switch(true));
  ASSERT_TRUE(m->remove_configuration());
  EXPECT_FALSE(f.pf->is_pf_on());
  EXPECT_FALSE(f.persistence->load_state()->kill_switch_enabled);
  EXPECT_FALSE(m->get_configuration());
  EXPECT_FALSE(m->has_tunnel());
  EXPECT_FALSE(f.persistence->load_config());
  EXPECT_TRUE(f.persistence->load_optional_config());
  EXPECT_FALSE(f.marker_exists());
  EXPECT_FALSE(m->is_connected());
  auto missing = m->update_configuration_key_ip(kPrivateKey, "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Invalid WireGuard result: No configuration to update");
}

TEST(Operations, OptionalSettingsWhileDisconnectedSurviveAFailedRebuild) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  f.names.erase("vpn.example");
  OptionalConfig oc;
  oc.allow_lan = true;
  EXPECT_EQ(m->set_optional_configuration(oc), true);
  EXPECT_TRUE(has_line(f.logs, "Failed to rebuild tunnel with new optional config: "));
  EXPECT_TRUE(m->get_optional_configuration().allow_lan);

  m->set_auto_connect_on_restart(true);
  EXPECT_TRUE(f.persistence->load_state()->auto_connect_on_restart);
  EXPECT_TRUE(m->get_initial_state().auto_connect_on_restart);
}

}  // namespace
}  // namespace korvo::daemon

namespace korvo::daemon {
namespace {

using namespace testing;

// The tunnel interface named by the rules in force; "(no rules)" when the anchor is empty.
std::string interface_in_force(PfWorld& pf) {
  auto rules = pf.anchor();
  if (!rules) return "(no rules)";
  if (!rules->tunnel_interface) return "(none)";
  EXPECT_FALSE(rules->tunnel_only.empty()) << "an interface without the tunnel's addresses";
  return *rules->tunnel_interface;
}

// The kill switch's rules name the interface of the running tunnel from the moment its device
// exists, before its first address, and no longer once it is gone: stopped, failed, or not
// started yet.
TEST(TunnelInterface, RulesFollowTheRunningTunnel) {
  ManagerFixture f;
  auto m = f.shared->lock();
  ASSERT_TRUE(m->set_kill_switch(true));
  ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
  EXPECT_EQ(interface_in_force(*f.pf), "(none)") << "configuration stored, tunnel not started";

  auto tunnel = f.tunnels->last();
  std::string at_first_address;
  tunnel->at_first_address = [&] { at_first_address = interface_in_force(*f.pf); };
  ASSERT_TRUE(m->start_tunnel());
  ASSERT_TRUE(eventually([&] { return tunnel->running.load(); }));
  EXPECT_EQ(at_first_address, "utun7");
  EXPECT_EQ(interface_in_force(*f.pf), "utun7");

  ASSERT_TRUE(m->toggle_vpn(false));
  EXPECT_EQ(interface_in_force(*f.pf), "(none)") << "stopped";
  EXPECT_TRUE(f.pf->is_pf_on());

  // A reconnect may get another interface.
  tunnel->interface_name = "utun9";
  ASSERT_TRUE(m->toggle_vpn(true));
  ASSERT_TRUE(eventually([&] { return tunnel->running.load(); }));
  EXPECT_EQ(interface_in_force(*f.pf), "utun9");

  // A new configuration: the old interface goes with the stop, the new one comes with the start.
  f.tunnels->interface_name = "utun4";
  ASSERT_TRUE(m->set_configuration(sample_config("192.0.2.9:51820")));
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  EXPECT_EQ(interface_in_force(*f.pf), "utun4");

  // A start that fails after its device existed takes the interface with it.
  ASSERT_TRUE(m->toggle_vpn(false));
  f.tunnels->last()->fail_after_interface = true;
  f.tunnels->last()->at_first_address = [&] { at_first_address = interface_in_force(*f.pf); };
  ASSERT_TRUE(m->toggle_vpn(true));
  ASSERT_TRUE(eventually([&] { return has_line(f.logs, "Tunnel failed during operation"); }));
  ASSERT_TRUE(eventually([&] { return !m->is_connected(); }));
  EXPECT_EQ(at_first_address, "utun4");
  EXPECT_EQ(interface_in_force(*f.pf), "(none)");
  EXPECT_FALSE(f.killswitch->tunnel_interface());
}

// Every other writer of the rules (switching the kill switch on, the monitor's re-enable, new
// optional settings, the start-up restore) uses the running tunnel's interface, and none while
// no tunnel runs; removing the configuration leaves the kill switch off and no interface.
TEST(TunnelInterface, EveryWriterOfTheRulesUsesTheRunningTunnelsInterface) {
  ManagerFixture f;
  {
    auto m = f.shared->lock();
    ASSERT_TRUE(m->set_configuration(sample_config()));
    ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
    EXPECT_FALSE(f.pf->anchor()) << "kill switch off: no rules";
    ASSERT_TRUE(m->set_kill_switch(true));
    EXPECT_EQ(interface_in_force(*f.pf), "utun7") << "switched on while connected";
  }

  f.pf->set_pf_on(false);  // switched off elsewhere; the monitor brings it back
  KillSwitchMonitor monitor(f.shared, std::chrono::hours(1));
  monitor.check_once();
  ASSERT_TRUE(f.pf->is_pf_on());
  EXPECT_EQ(interface_in_force(*f.pf), "utun7") << "re-enabled by the monitor";

  {
    auto m = f.shared->lock();
    f.tunnels->interface_name = "utun5";
    OptionalConfig oc;
    oc.mtu = 1300;
    oc.dns = {"10.64.0.53"};
    ASSERT_TRUE(m->set_optional_configuration(oc));
    ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
    EXPECT_EQ(interface_in_force(*f.pf), "utun5") << "restarted with the new settings";
    const auto rules = f.pf->anchor();
    std::vector<std::string> tunnel_only;
    for (const auto& a : rules->tunnel_only) tunnel_only.push_back(a.to_pf_rule());
    EXPECT_EQ(tunnel_only, (std::vector<std::string>{"10.64.0.2/32", "fd00:64::2/128", "10.64.0.53"}));
  }

  // A restarted daemon switches the kill switch on before any tunnel exists, then reconnects.
  {
    auto m = f.shared->lock();
    ASSERT_TRUE(m->stop_tunnel_for_shutdown());
  }
  EXPECT_EQ(interface_in_force(*f.pf), "(none)");
  f.shared = f.fresh_manager();
  f.pf->set_pf_on(false);  // a fresh daemon finds no kill switch of its own
  f.tunnels->interface_name = "utun6";
  init_tunnel_manager_from_keychain(*f.shared);
  ASSERT_FALSE(f.pf->built_configs.empty());
  EXPECT_FALSE(f.pf->built_configs.back().tunnel_interface) << "enabled before the reconnect";
  ASSERT_TRUE(eventually([&] { return f.tunnels->last()->running.load(); }));
  EXPECT_EQ(interface_in_force(*f.pf), "utun6");

  auto m = f.shared->lock();
  ASSERT_TRUE(m->remove_configuration());
  EXPECT_FALSE(f.pf->is_pf_on());
  EXPECT_FALSE(f.killswitch->tunnel_interface());
}

// A stop or a switch-off that comes while the start's reload for its interface is under way
// ends with what it asked for: a stopped tunnel and rules that name no interface, or a kill
// switch that is off (and a later switch-on names the running tunnel's interface).
TEST(TunnelInterface, StopOrSwitchOffRacingTheInterfaceReload) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "switch off");
    ManagerFixture f;
    {
      auto m = f.shared->lock();
      ASSERT_TRUE(m->set_kill_switch(true));
      ASSERT_TRUE(m->build_tunnel_from_config(sample_config()));
    }
    auto gate = f.pf->hold_next_reload();
    {
      auto m = f.shared->lock();
      ASSERT_TRUE(m->start_tunnel());
    }
    ASSERT_TRUE(eventually([&] { return f.pf->is_reload_held(); })) << "the start's reload";
    auto tunnel = f.tunnels->last();
    const std::string request = stop ? "stop_tunnel_internal called with delete_connection_state: true"
                                     : "set_kill_switch called with enabled: false";
    OpenWhen release(gate, [&] { return has_line(f.logs, request); });
    auto racing = std::async(std::launch::async, [&]() -> std::expected<void, KorvoError> {
      auto m = f.shared->lock();
      if (!stop) return m->set_kill_switch(false);
      if (auto r = m->toggle_vpn(false); !r) return std::unexpected(r.error());
      return {};
    });
    auto r = racing.get();
    ASSERT_TRUE(r) << r.error().to_string();
    auto m = f.shared->lock();
    if (stop) {
      EXPECT_FALSE(tunnel->running);
      EXPECT_FALSE(m->is_connected());
      EXPECT_TRUE(f.pf->is_pf_on());
      EXPECT_EQ(interface_in_force(*f.pf), "(none)");
    } else {
      ASSERT_TRUE(eventually([&] { return tunnel->running.load(); }));
      EXPECT_FALSE(f.pf->is_pf_on());
      EXPECT_FALSE(f.pf->anchor());
      EXPECT_FALSE(f.killswitch->holds_instance());
      EXPECT_FALSE(m->get_status().kill_switch_enabled);
      ASSERT_TRUE(m->set_kill_switch(true));
      EXPECT_EQ(interface_in_force(*f.pf), "utun7");
    }
  }
}

// With the tunnel library's own start: the rules in force when the first address is added
// name the new device's interface.
TEST(TunnelInterface, LibraryStartLoadsTheRulesBeforeTheFirstAddress) {
  struct FirstAddress final : ProcessRunner {
    std::function<void()> seen;
    std::mutex m;
    std::vector<std::string> calls;
    std::expected<ProcessOutput, SpawnError> run(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const ProcessOptions&) override {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      ProcessOutput out;
      out.exit_code = 0;
      {
        std::lock_guard lock(m);
        calls.push_back(line);
      }
      if (line.find(" alias") != std::string::npos) {
        seen();
        out.exit_code = 1;  // the start ends here
        out.stderr_bytes = "ifconfig: refused\n";
      }
      return out;
    }
  };
  struct Device final : platform::TunDevice {
    std::string name_ = "utun9";
    const std::string& name() const override { return name_; }
    int fd() const override { return -1; }
    std::expected<std::size_t, int> read(std::span<std::uint8_t>) override { return std::unexpected(EAGAIN); }
    std::expected<void, int> write(std::span<const std::uint8_t>) override { return {}; }
  };
  ManagerFixture f;
  auto runner = std::make_shared<FirstAddress>();
  std::string at_first_address;
  std::atomic<int> seen{0};
  runner->seen = [&] {
    if (seen++ == 0) at_first_address = interface_in_force(*f.pf);
  };
  tunnel::TunnelContext ctx;
  ctx.runner = runner;
  ctx.tools = {"/sbin/ifconfig", "/sbin/route", "/usr/sbin/networksetup"};
  ctx.tun_factory = [](const platform::TunConfig&)
      -> std::expected<std::unique_ptr<platform::TunDevice>, std::string> { return std::make_unique<Device>(); };
  ctx.engine_factory = tunnel::default_engine_factory();
  ctx.output = std::make_shared<tunnel::CapturedOutput>();
  auto deps = f.deps();
  deps.tunnel_factory = wireguard_tunnel_factory(ctx);
  auto shared = std::make_shared<SharedTunnelManager>(deps);
  auto m = shared->lock();
  ASSERT_TRUE(m->set_kill_switch(true));
  EXPECT_EQ(interface_in_force(*f.pf), "(none)");
  ASSERT_TRUE(m->set_configuration(sample_config()));
  ASSERT_TRUE(eventually([&] { return has_line(f.logs, "Tunnel failed during operation"); }));
  (void)m->stop_tunnel();  // collects the failed start
  EXPECT_GE(seen.load(), 1);
  EXPECT_EQ(at_first_address, "utun9");
  EXPECT_EQ(interface_in_force(*f.pf), "(none)") << "gone with the failed start";
}

}  // namespace
}  // namespace korvo::daemon
