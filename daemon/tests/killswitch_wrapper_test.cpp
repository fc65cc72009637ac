#include <gtest/gtest.h>

#include <future>

#include "korvo/provider_settings.h"
#include "manager_fakes.h"

namespace korvo::daemon {
namespace {

using namespace testing;
namespace ks = killswitch;

std::vector<std::string> rules_of(const std::vector<ks::NetworkAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_pf_rule());
  return out;
}

std::vector<std::string> endpoints(const ks::Config& c) {
  std::vector<std::string> out;
  for (const auto& e : c.endpoints) {
    out.push_back(SocketAddress{e.ip, e.port}.to_string() + (e.protocol == ks::Protocol::Udp ? "/udp" : "/?"));
  }
  return out;
}

TEST(KillSwitchRules, DerivedFromParameters) {
  struct Case {
    const char* name;
    KillSwitchParams params;
    std::vector<std::string> allowed;  // after the two provider resolvers
    std::vector<std::string> tunnel_only;
    std::vector<std::string> endpoints;
  };
  const std::vector<Case> cases = {
      {"block-all", {}, {}, {}, {}},
      {"tunnel addresses become hosts whatever their prefix, on the tunnel only",
       {"10.64.0.2/16", "fd00:64::2/64", std::nullopt, 51820, {}, false},
       {},
       {"10.64.0.2/32", "fd00:64::2/128"},
       {}},
      {"malformed tunnel address dropped",
       {"10.64.0.2/33", "fd00:64::2", std::nullopt, 51820, {}, false},
       {},
       {"fd00:64::2/128"},
       {}},
      {"endpoint without port takes the port argument",
       {std::nullopt, std::nullopt, "192.0.2.7", 51821, {}, false},
       {},
       {},
       {"192.0.2.7:51821/udp"}},
      {"endpoint with port is used unchanged",
       {std::nullopt, std::nullopt, "192.0.2.7:443", 51820, {}, false},
       {},
       {},
       {"192.0.2.7:443/udp"}},
      {"host name endpoint yields no rule",
       {"10.64.0.2/32", std::nullopt, "vpn.example:443", 51820, {}, false},
       {},
       {"10.64.0.2/32"},
       {}},
      {"DNS servers in order on the tunnel only, malformed ones dropped",
       {std::nullopt, std::nullopt, std::nullopt, 51820, {"10.64.0.1", "not-an-ip", "2001:db8::1"}, false},
       {},
       {"10.64.0.1", "2001:db8::1"},
       {}},
      {"tunnel addresses before the DNS servers",
       {"10.64.0.2", "fd00:64::2", std::nullopt, 51820, {"10.64.0.1", "10.0.0.0/8"}, false},
       {},
       {"10.64.0.2/32", "fd00:64::2/128", "10.64.0.1", "10.0.0.0/8"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = build_killswitch_config(c.params, std::nullopt, "enable");
    auto got = rules_of(config.allowed);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], settings::kProviderResolverV4);
    EXPECT_EQ(got[1], settings::kProviderResolverV6);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), c.allowed);
    EXPECT_EQ(rules_of(config.tunnel_only), c.tunnel_only);
    EXPECT_EQ(endpoints(config), c.endpoints);
    EXPECT_TRUE(config.allow_dhcp);
    EXPECT_TRUE(config.allow_loopback);
    EXPECT_FALSE(config.allow_dns);
    EXPECT_TRUE(config.blocked.empty());
    EXPECT_FALSE(config.tunnel_interface) << "no tunnel interface: the tunnel's lines pass nowhere";
    const auto on_utun3 = build_killswitch_config(c.params, "utun3", nullptr);
    EXPECT_EQ(on_utun3.tunnel_interface, "utun3");
    EXPECT_EQ(rules_of(on_utun3.tunnel_only), c.tunnel_only);
  }
  KillSwitchParams lan{"10.64.0.2/32", std::nullopt, "192.0.2.7", 51820, {"10.64.0.1"}, false};
  auto without = build_killswitch_config(lan, std::nullopt, "enable");
  lan.allow_lan = true;
  EXPECT_EQ(build_killswitch_config(lan, std::nullopt, "enable"), without) << "allow_lan adds no rule";
}

struct WrapperFixture {
  LogCapture logs;
  std::shared_ptr<PfWorld> pf = std::make_shared<PfWorld>();
  KillSwitch ks{fake_platform_factory(pf)};
};

TEST(KillSwitchWrapper, EnableDisableLifecycle) {
  WrapperFixture f;
  EXPECT_FALSE(f.ks.is_enabled());
  ASSERT_TRUE(f.ks.enable({}));
  EXPECT_TRUE(has_line(f.logs, "warning korvovpn_service::tunnel::killswitch No VPN configuration provided - enabling in BLOCK-ALL mode"));
  EXPECT_TRUE(has_line(f.logs, "Enabling kill switch - tunnel_ip: None, tunnel_ipv6: None, endpoint: None:51820, dns_servers: [], allow_lan: false"));
  EXPECT_TRUE(f.ks.is_enabled());
  EXPECT_TRUE(f.pf->is_pf_on());

  // A second enable builds and logs a whole configuration, then refuses; pf stays.
  const int builds = f.pf->builds;
  auto again = f.ks.enable({"10.64.0.2/32", std::nullopt, "192.0.2.7", 51820, {}, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Kill switch is already enabled. This is a bug - enable() should not be called twice.");
  EXPECT_EQ(f.pf->builds, builds);
  EXPECT_TRUE(f.pf->is_pf_on());
  EXPECT_TRUE(has_line(f.logs, "error korvovpn_service::tunnel::killswitch enable() called but kill switch already exists - this should never happen"));

  ASSERT_TRUE(f.ks.disable());
  EXPECT_FALSE(f.pf->is_pf_on());
  EXPECT_EQ(f.pf->live, 0);
  EXPECT_FALSE(f.ks.is_enabled());
  // Nothing held: success without pf work.
  const int disables = f.pf->disables;
  f.pf->set_pf_on(true);  // pf switched on by someone else
  ASSERT_TRUE(f.ks.disable());
  EXPECT_EQ(f.pf->disables, disables);
  EXPECT_FALSE(f.ks.is_enabled()) << "pf is not asked without an instance";
}

TEST(KillSwitchWrapper, Failures) {
  {
    WrapperFixture f;
    f.pf->fail_build = true;
    auto r = f.ks.enable({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to build kill switch: rules file not written");
    EXPECT_FALSE(f.pf->is_pf_on());
    EXPECT_FALSE(f.ks.holds_instance());
  }
  {
    WrapperFixture f;
    f.pf->fail_enable = true;
    auto r = f.ks.enable({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to enable kill switch: pfctl: enable refused");
    EXPECT_EQ(f.pf->live, 0) << "the failed instance is released";
    EXPECT_FALSE(f.ks.is_enabled());
    f.pf->fail_enable = false;
    EXPECT_TRUE(f.ks.enable({})) << "a later enable starts afresh";
  }
  {
    WrapperFixture f;
    auto r = f.ks.update_rules({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot update rules: kill switch is not enabled");
    ASSERT_TRUE(f.ks.enable({}));
    f.pf->set_pf_on(false);  // switched off behind the wrapper's back
    r = f.ks.update_rules({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot reload kill switch rules: PF is not enabled");
    EXPECT_TRUE(f.ks.holds_instance());
    f.pf->set_pf_on(true);
    f.pf->fail_status = true;
    r = f.ks.update_rules({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to check PF status: pfctl: status unavailable");
    EXPECT_FALSE(f.ks.is_enabled());
    EXPECT_TRUE(has_line(f.logs, "Failed to check kill switch status: pfctl: status unavailable"));
    f.pf->fail_status = false;
    f.pf->fail_reload = true;
    r = f.ks.update_rules({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to reload kill switch rules: pfctl: syntax error");
    EXPECT_TRUE(f.ks.holds_instance());
    f.pf->fail_reload = false;
    ASSERT_TRUE(f.ks.update_rules({"10.64.0.2/32", std::nullopt, "192.0.2.7", 51820, {}, false}));
    EXPECT_EQ(f.pf->rules->endpoints.size(), 1u);
    EXPECT_TRUE(has_line(f.logs, "Kill switch rules updated successfully"));

    f.pf->fail_disable = true;
    r = f.ks.disable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to disable kill switch: pfctl: disable refused");
    EXPECT_FALSE(f.ks.holds_instance()) << "the instance is gone whatever the outcome";
  }
}

// The rules name the running tunnel's interface, whichever operation writes them; the
// interface's own reload uses the parameters of the rules in force and writes no line of
// update_rules.
TEST(KillSwitchWrapper, RulesFollowTheTunnelInterface) {
  WrapperFixture f;
  const KillSwitchParams a{"10.64.0.2/32", "fd00:64::2/128", "192.0.2.7", 51820, {"10.64.0.1"}, false};
  const KillSwitchParams b{"10.64.0.3/32", std::nullopt, "192.0.2.9", 51821, {}, false};
  auto interface_in_force = [&] { return f.pf->anchor().value().tunnel_interface; };

  // Without an instance the name is only kept: pf is not touched.
  ASSERT_TRUE(f.ks.set_tunnel_interface("utun3"));
  EXPECT_EQ(f.pf->builds, 0);
  EXPECT_EQ(f.ks.tunnel_interface(), "utun3");
  ASSERT_TRUE(f.ks.enable(a));
  EXPECT_EQ(f.pf->anchor(), build_killswitch_config(a, "utun3", nullptr));

  // A new interface reloads the rules in force with it.
  const auto lines_before = f.logs.text().size();
  ASSERT_TRUE(f.ks.set_tunnel_interface("utun4"));
  EXPECT_EQ(f.pf->reloads, 1);
  EXPECT_EQ(f.pf->anchor(), build_killswitch_config(a, "utun4", nullptr));
  EXPECT_EQ(f.logs.text().substr(lines_before).find("update_rules"), std::string::npos);
  EXPECT_EQ(f.logs.text().substr(lines_before).find("Updating kill switch rules"), std::string::npos);
  ASSERT_TRUE(f.ks.set_tunnel_interface("utun4"));
  EXPECT_EQ(f.pf->reloads, 1) << "the same interface changes nothing";

  // Later updates keep the interface; a reload after them uses their parameters.
  ASSERT_TRUE(f.ks.update_rules(b));
  EXPECT_EQ(f.pf->anchor(), build_killswitch_config(b, "utun4", nullptr));
  ASSERT_TRUE(f.ks.set_tunnel_interface(std::nullopt));
  EXPECT_EQ(f.pf->anchor(), build_killswitch_config(b, std::nullopt, nullptr));
  EXPECT_FALSE(interface_in_force());

  // Switched off, the kill switch stays off whatever the tunnel does; the next enable uses the
  // interface of that moment.
  ASSERT_TRUE(f.ks.disable());
  const int reloads = f.pf->reloads, builds = f.pf->builds;
  ASSERT_TRUE(f.ks.set_tunnel_interface("utun5"));
  EXPECT_EQ(f.pf->reloads, reloads);
  EXPECT_EQ(f.pf->builds, builds);
  EXPECT_FALSE(f.pf->is_pf_on());
  EXPECT_FALSE(f.pf->anchor());
  ASSERT_TRUE(f.ks.enable(a));
  EXPECT_EQ(interface_in_force(), "utun5");
}

TEST(KillSwitchWrapper, InterfaceReloadFailuresAreLoggedAndKeepTheRulesInForce) {
  struct Case {
    const char* name;
    std::function<void(PfWorld&)> fault;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"pf switched off elsewhere", [](PfWorld& w) { w.set_pf_on(false); },
       "Cannot reload kill switch rules: PF is not enabled"},
      {"status unavailable", [](PfWorld& w) { w.fail_status = true; },
       "Failed to check PF status: pfctl: status unavailable"},
      {"load refused", [](PfWorld& w) { w.fail_reload = true; },
       "Failed to reload kill switch rules: pfctl: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrapperFixture f;
    const KillSwitchParams a{"10.64.0.2/32", std::nullopt, "192.0.2.7", 51820, {}, false};
    ASSERT_TRUE(f.ks.enable(a));
    c.fault(*f.pf);
    auto r = f.ks.set_tunnel_interface("utun3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(has_line(f.logs, std::string("warning korvovpn_service::tunnel::killswitch ") + c.error));
    EXPECT_EQ(f.pf->reloads, 0);
    EXPECT_TRUE(f.ks.holds_instance());
    // The interface is kept for the next rules written.
    f.pf->fail_status = f.pf->fail_reload = false;
    f.pf->set_pf_on(true);
    ASSERT_TRUE(f.ks.update_rules(a));
    EXPECT_EQ(f.pf->anchor()->tunnel_interface, "utun3");
  }
}

// A disable that comes while the interface's reload is under way waits for it and ends with
// the kill switch off; an interface reported after the disable reloads nothing.
TEST(KillSwitchWrapper, DisableRacingAnInterfaceReloadEndsDisabled) {
  WrapperFixture f;
  ASSERT_TRUE(f.ks.enable({"10.64.0.2/32", std::nullopt, "192.0.2.7", 51820, {}, false}));
  auto gate = f.pf->hold_next_reload();
  OpenWhen release(gate, [&] { return has_line(f.logs, "Disabling kill switch"); });
  auto hook = std::async(std::launch::async, [&] { return f.ks.set_tunnel_interface("utun3"); });
  ASSERT_TRUE(eventually([&] { return f.pf->is_reload_held(); }));
  auto disabled = std::async(std::launch::async, [&] { return f.ks.disable(); });
  EXPECT_TRUE(hook.get());
  EXPECT_TRUE(disabled.get());
  EXPECT_FALSE(f.ks.holds_instance());
  EXPECT_FALSE(f.pf->is_pf_on());
  EXPECT_FALSE(f.pf->anchor());
  EXPECT_EQ(f.pf->live, 0);

  const int reloads = f.pf->reloads;
  ASSERT_TRUE(f.ks.set_tunnel_interface("utun4"));
  EXPECT_EQ(f.pf->reloads, reloads);
  EXPECT_FALSE(f.pf->is_pf_on());
}

}  // namespace
}  // namespace korvo::daemon

namespace korvo::daemon {
namespace {

// The daemon's end leaves pf and the anchor as they are, so the kill switch keeps blocking.
TEST(KillSwitchWrapper, EndOfTheDaemonLeavesPfOn) {
  auto pf = std::make_shared<testing::PfWorld>();
  {
    KillSwitch ks(testing::fake_platform_factory(pf));
    ASSERT_TRUE(ks.enable({}));
  }
  EXPECT_TRUE(pf->is_pf_on());
  EXPECT_TRUE(pf->rules.has_value());
  EXPECT_EQ(pf->releases, 0);
}

}  // namespace
}  // namespace korvo::daemon
