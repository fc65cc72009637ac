// The kill switch really blocks: the library drives the stand-in pfctl inside the client
// namespace of the harness, and traffic to the server namespace is probed with UDP, TCP and ping.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/harness.h"
#include "common/test_skip.h"

namespace {

using korvo::e2e::Harness;
using korvo::e2e::Process;
using korvo::e2e::run;

// Waits until `p` has printed `lines` lines; the lines printed so far.
std::vector<std::string> wait_for_lines(const Process& p, std::size_t lines) {
  std::vector<std::string> out;
  for (int i = 0; i < 3000; ++i) {
    out.clear();
    std::istringstream in(p.stdout_text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

const std::string kProbe = KILLSWITCH_NET_PROBE;
const std::string kCtl = KILLSWITCH_CTL;
const std::string kLockdownClear = LOCKDOWN_CLEAR_BIN;

class KillSwitchEnforcement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvo::e2e::skip_reason()) KORVO_SKIP_TEST(*reason);
    auto h = Harness::up({.wireguard = false});
    ASSERT_TRUE(h) << h.error();
    h_.emplace(std::move(*h));
    auto server = h_->server_spawn({kProbe, "serve", "198.51.100.1", "7", "203.0.113.10", "7",
                                    "203.0.113.10", "51820", "198.51.100.53", "7"});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto local = h_->client_spawn({kProbe, "serve", "127.0.0.1", "7"});
    ASSERT_TRUE(local) << local.error();
    local_.emplace(std::move(*local));
    ASSERT_EQ(wait_for_lines(*server_, 1), std::vector<std::string>{"ready"});
    ASSERT_EQ(wait_for_lines(*local_, 1), std::vector<std::string>{"ready"});
  }

  void TearDown() override {
    if (!routed_ns_.empty()) run({"ip", "netns", "del", routed_ns_});
  }

  // A third namespace whose only way out is through the client, which forwards for it (a
  // machine sharing the client's connection).
  void add_routed_namespace() {
    routed_ns_ = "kf-" + h_->id;
    const std::string a = "vfa-" + h_->id, b = "vfb-" + h_->id;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", routed_ns_},
        {"ip", "-n", h_->client_ns, "link", "add", a, "type", "veth", "peer", "name", b, "netns",
         routed_ns_},
        {"ip", "-n", h_->client_ns, "addr", "add", "198.51.100.201/30", "dev", a},
        {"ip", "-n", h_->client_ns, "link", "set", a, "up"},
        {"ip", "-n", routed_ns_, "addr", "add", "198.51.100.202/30", "dev", b},
        {"ip", "-n", routed_ns_, "link", "set", b, "up"},
        {"ip", "-n", routed_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", routed_ns_, "route", "add", "default", "via", "198.51.100.201"},
        {"ip", "netns", "exec", h_->client_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"ip", "-n", h_->server_ns, "route", "add", "198.51.100.200/30", "via", h_->client_v4}};
    for (const auto& step : steps) {
      auto r = run(step);
      ASSERT_TRUE(r.ok()) << r.describe();
    }
  }

  // The same probes as passes(), from the routed namespace.
  bool routed_passes(const std::string& what) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", routed_ns_};
    std::string word;
    std::istringstream in(what);
    in >> word;
    if (word == "ping") {
      argv.insert(argv.end(), {"ping", "-c1", "-W1"});
    } else {
      argv.insert(argv.end(), {kProbe, word});
    }
    while (in >> word) argv.push_back(word);
    return run(argv).ok();
  }

  // "udp ADDR PORT", "tcp ADDR PORT" or "ping ADDR" from the client: does it get through?
  bool passes(const std::string& what) const {
    std::vector<std::string> argv;
    std::string word;
    for (std::istringstream in(what); in >> word;) argv.push_back(word);
    if (argv[0] == "ping") {
      return h_->client({"ping", "-c1", "-W1", argv[1]}).ok();
    }
    return h_->client({kProbe, argv[0], argv[1], argv[2]}).ok();
  }

  void expect_passing(const std::vector<std::string>& probes, bool expected) const {
    for (const auto& p : probes) EXPECT_EQ(passes(p), expected) << p;
  }

  std::optional<Harness> h_;
  std::string routed_ns_;
  std::optional<korvo::e2e::Process> server_;
  std::optional<korvo::e2e::Process> local_;
};

const std::vector<std::string> kLoopback = {"udp 127.0.0.1 7", "tcp 127.0.0.1 7", "ping 127.0.0.1"};
const std::vector<std::string> kServer = {
    "udp 198.51.100.1 7",   "tcp 198.51.100.1 7",    "ping 198.51.100.1",
    "udp 203.0.113.10 7",   "tcp 203.0.113.10 51820", "udp 203.0.113.10 51820",
    "udp 198.51.100.53 7",  "tcp 198.51.100.53 7",   "ping 198.51.100.53"};

TEST_F(KillSwitchEnforcement, BlockAllThenDisable) {
  expect_passing(kServer, true);  // the baseline: everything reaches the server

  auto on = h_->client({kCtl, "enable"});
  ASSERT_TRUE(on.ok()) << on.describe();
  expect_passing(kServer, false);
  expect_passing(kLoopback, true);

  // A reload replaces the rules in force while pf stays on.
  auto reload = h_->client({kCtl, "reload", "--allow", "198.51.100.1"});
  ASSERT_TRUE(reload.ok()) << reload.describe();
  expect_passing({"udp 198.51.100.1 7", "tcp 198.51.100.1 7", "ping 198.51.100.1"}, true);
  expect_passing({"udp 203.0.113.10 7", "ping 198.51.100.53"}, false);

  auto off = h_->client({kCtl, "disable"});
  ASSERT_TRUE(off.ok()) << off.describe();
  expect_passing(kServer, true);
}

TEST_F(KillSwitchEnforcement, OnlyTheAllowedEndpointAndDnsServerPassUntilLockdownClear) {
  auto on = h_->client(
      {kCtl, "enable", "--udp-endpoint", "203.0.113.10:51820", "--allow", "198.51.100.53"});
  ASSERT_TRUE(on.ok()) << on.describe();
  expect_passing({"udp 203.0.113.10 51820", "udp 198.51.100.53 7", "tcp 198.51.100.53 7",
                  "ping 198.51.100.53"},
                 true);
  expect_passing({"tcp 203.0.113.10 51820", "udp 203.0.113.10 7", "udp 198.51.100.1 7",
                  "tcp 198.51.100.1 7", "ping 198.51.100.1"},
                 false);
  expect_passing(kLoopback, true);

  auto clear = h_->client({kLockdownClear, "--yes"});
  ASSERT_TRUE(clear.ok()) << clear.describe();
  expect_passing(kServer, true);
}

// pf filters forwarded packets too: a namespace routed through the client reaches nothing while
// the kill switch is on.
TEST_F(KillSwitchEnforcement, RoutedNamespaceReachesNothingWhileOn) {
  add_routed_namespace();
  for (const auto& p : kServer) EXPECT_TRUE(routed_passes(p)) << "baseline " << p;

  auto on = h_->client({kCtl, "enable"});
  ASSERT_TRUE(on.ok()) << on.describe();
  for (const auto& p : kServer) EXPECT_FALSE(routed_passes(p)) << p;
  expect_passing(kLoopback, true);

  auto off = h_->client({kCtl, "disable"});
  ASSERT_TRUE(off.ok()) << off.describe();
  for (const auto& p : kServer) EXPECT_TRUE(routed_passes(p)) << "after disable " << p;
}

// The tunnel's own address passes on the tunnel interface only: a packet from or to it that the
// routes send by the physical interface (while the tunnel's routes are missing, say), or by
// another interface named like a tunnel interface, is blocked. The tunnel here is a plain link
// to the server named utun7; utun8 is a second such link.
class TunnelInterfaceEnforcement : public KillSwitchEnforcement {
 protected:
  void SetUp() override {
    KillSwitchEnforcement::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& [name, peer, net] :
         {std::tuple{"utun7", "ut-" + h_->id, std::string("10.99.0")},
          std::tuple{"utun8", "uu-" + h_->id, std::string("10.98.0")}}) {
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"ip", "-n", h_->client_ns, "link", "add", name, "type", "veth", "peer", "name",
                peer, "netns", h_->server_ns},
               {"ip", "-n", h_->client_ns, "addr", "add", net + ".2/24", "dev", name},
               {"ip", "-n", h_->client_ns, "link", "set", name, "up"},
               {"ip", "-n", h_->server_ns, "addr", "add", net + ".1/24", "dev", peer},
               {"ip", "-n", h_->server_ns, "link", "set", peer, "up"}}) {
        auto r = run(step);
        ASSERT_TRUE(r.ok()) << r.describe();
      }
    }
  }

  // Runs `probe` while the server sends its packets for the tunnel address by `via` (and the
  // client its packets to `to` by the same way when `client_via` is set).
  bool with_routes(const std::string& via, const std::optional<std::string>& client_via,
                   const std::string& to, const std::function<bool()>& probe) {
    auto route = [&](const char* op, const std::string& ns, const std::string& dest,
                     const std::string& gw) {
      auto r = run({"ip", "-n", ns, "route", op, dest + "/32", "via", gw});
      EXPECT_TRUE(r.ok()) << r.describe();
    };
    route("add", h_->server_ns, kTunnelAddress, via);
    if (client_via) route("add", h_->client_ns, to, *client_via);
    const bool passed = probe();
    route("del", h_->server_ns, kTunnelAddress, via);
    if (client_via) route("del", h_->client_ns, to, *client_via);
    return passed;
  }

  static constexpr const char* kTunnelAddress = "10.99.0.2";
};

TEST_F(TunnelInterfaceEnforcement, TunnelAddressPassesOnlyOnTheTunnelInterface) {
  // Which of the ways get through: from and to the tunnel address through the tunnel link,
  // around it by the physical one, and by the other tunnel-like link.
  auto probe = [&] {
    std::vector<std::string> passed;
    auto note = [&](bool ok, const char* what) {
      if (ok) passed.push_back(what);
    };
    auto from = [&](const std::string& to) {
      return [&, to] { return h_->client({"ping", "-c1", "-W1", "-I", kTunnelAddress, to}).ok(); };
    };
    auto to_tunnel = [&] { return h_->server({"ping", "-c1", "-W1", kTunnelAddress}).ok(); };
    note(from("10.99.0.1")(), "from, through");
    note(to_tunnel(), "to, through");
    note(with_routes(h_->client_v4, std::nullopt, "", from("198.51.100.1")), "from, around");
    note(with_routes(h_->client_v4, std::nullopt, "", to_tunnel), "to, around");
    note(with_routes("10.98.0.2", std::nullopt, "", from("10.98.0.1")), "from, other utun");
    note(with_routes("10.98.0.2", std::nullopt, "", to_tunnel), "to, other utun");
    return passed;
  };
  using Ways = std::vector<std::string>;
  const Ways all = {"from, through",    "to, through",    "from, around",
                    "to, around",       "from, other utun", "to, other utun"};
  ASSERT_EQ(probe(), all) << "baseline";

  auto on = h_->client({kCtl, "enable", "--tunnel", std::string(kTunnelAddress) + "/32",
                        "--tunnel-interface", "utun7"});
  ASSERT_TRUE(on.ok()) << on.describe();
  EXPECT_EQ(probe(), (Ways{"from, through", "to, through"}));

  // Without an interface the tunnel's address passes nowhere.
  auto none = h_->client({kCtl, "reload", "--tunnel", std::string(kTunnelAddress) + "/32"});
  ASSERT_TRUE(none.ok()) << none.describe();
  EXPECT_EQ(probe(), Ways{});

  auto off = h_->client({kCtl, "disable"});
  ASSERT_TRUE(off.ok()) << off.describe();
  EXPECT_EQ(probe(), all);
}

// A flow opened through the tunnel interface keeps passing there by its state, but not once the
// routes send it by the physical interface: its state is bound to the tunnel interface.
TEST_F(TunnelInterfaceEnforcement, FlowOpenedThroughTheTunnelDoesNotContinueAroundIt) {
  auto server = h_->server_spawn({kProbe, "serve", "10.99.0.1", "7"});
  ASSERT_TRUE(server) << server.error();
  ASSERT_EQ(wait_for_lines(*server, 1), std::vector<std::string>{"ready"});
  for (const bool kill_switch : {false, true}) {
    for (const char* proto : {"udp", "tcp"}) {
      SCOPED_TRACE(std::string(proto) + (kill_switch ? ", kill switch on" : ", kill switch off"));
      if (kill_switch) {
        auto on = h_->client({kCtl, "enable", "--tunnel", std::string(kTunnelAddress) + "/32",
                              "--tunnel-interface", "utun7"});
        ASSERT_TRUE(on.ok()) << on.describe();
      }
      auto flow = h_->client_spawn({kProbe, "hold", proto, "10.99.0.1", "7"});
      ASSERT_TRUE(flow) << flow.error();
      ASSERT_EQ(wait_for_lines(*flow, 1), std::vector<std::string>{"open"});
      // Around: both ends send the flow's packets by the physical link.
      const bool around = with_routes(h_->client_v4, h_->gateway_v4, "10.99.0.1", [&] {
        EXPECT_TRUE(flow->signal(SIGUSR1));
        return wait_for_lines(*flow, 2).back() == "pass";
      });
      EXPECT_EQ(around, !kill_switch);
      // Back through the tunnel, the flow passes on its state again. (A TCP segment dropped
      // around it waits for its retransmission, beyond the probe's second.)
      if (std::string(proto) == "udp") {
        ASSERT_TRUE(flow->signal(SIGUSR1));
        EXPECT_EQ(wait_for_lines(*flow, 3).back(), "pass");
      }
      if (kill_switch) {
        auto off = h_->client({kCtl, "disable"});
        ASSERT_TRUE(off.ok()) << off.describe();
      }
    }
  }
}

// A flow that was open before the kill switch came on was admitted by no pass rule: it stops,
// whether or not conntrack already tracked it as established.
TEST_F(KillSwitchEnforcement, FlowsOpenedBeforeEnablingStopPassing) {
  for (const bool conntrack_active : {false, true}) {
    SCOPED_TRACE(conntrack_active ? "conntrack already active" : "conntrack not yet active");
    if (conntrack_active) {
      auto ct = h_->client({"sh", "-c",
                            "nft add table inet ctwatch && "
                            "nft add chain inet ctwatch out '{ type filter hook output priority -10; }' && "
                            "nft add rule inet ctwatch out ct state new counter"});
      ASSERT_TRUE(ct.ok()) << ct.describe();
    }
    std::vector<Process> flows;
    for (const char* proto : {"udp", "tcp"}) {
      auto flow = h_->client_spawn({kProbe, "hold", proto, "198.51.100.1", "7"});
      ASSERT_TRUE(flow) << flow.error();
      flows.push_back(std::move(*flow));
      ASSERT_EQ(wait_for_lines(flows.back(), 1), std::vector<std::string>{"open"}) << proto;
    }

    auto on = h_->client({kCtl, "enable", "--allow", "198.51.100.53"});
    ASSERT_TRUE(on.ok()) << on.describe();
    for (auto& flow : flows) {
      ASSERT_TRUE(flow.signal(SIGUSR1));
      EXPECT_EQ(wait_for_lines(flow, 2), (std::vector<std::string>{"open", "blocked"}));
    }
    expect_passing({"udp 198.51.100.1 7", "tcp 198.51.100.1 7"}, false);
    expect_passing({"udp 198.51.100.53 7", "tcp 198.51.100.53 7"}, true);

    auto off = h_->client({kCtl, "disable"});
    ASSERT_TRUE(off.ok()) << off.describe();
  }
}

}  // namespace
