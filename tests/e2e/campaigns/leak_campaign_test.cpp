// Leak campaign: korvovpn-service runs in the client namespace while generators keep trying to
// reach outside addresses (IPv4 and IPv6; ICMP, TCP and UDP; DNS to the user's own resolver),
// through the routes and bound to the physical interface. Every packet that reaches the server
// side of the veth is counted by class, phase by phase: with the kill switch on, nothing but the
// tunnel, the provider's resolver and link-local control may leave; with it off, the same probe
// must see the leaks.

#include <gtest/gtest.h>

#include <csignal>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "campaign.h"
#include "common/test_skip.h"
#include "e2e/daemon.h"
#include "e2e/leak_probe.h"
#include "e2e/system_state.h"

namespace {

using namespace std::chrono_literals;
using korvo::e2e::Daemon;
using korvo::e2e::eventually;
using korvo::e2e::Harness;
using korvo::e2e::LeakCounter;
using korvo::e2e::PacketCounts;
using korvo::e2e::ToolHold;
using korvo::e2e::TrafficGenerator;
namespace campaign = korvo::e2e::campaign;

// Generator rounds each phase lasts beyond the event that defines it (each round tries every
// class both ways).
constexpr unsigned long kRounds = 20;

struct Phase {
  std::string name;
  PacketCounts counts;
};

std::string table(const std::string& title, const std::vector<Phase>& phases) {
  std::ostringstream s;
  s << title << "\n";
  for (const auto& p : phases)
    s << "  " << std::left << std::setw(22) << p.name << p.counts.describe() << "\n";
  return s.str();
}

class LeakCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvo::e2e::skip_reason()) KORVO_SKIP_TEST(*reason);
    ASSERT_NO_FATAL_FAILURE(campaign::provider_up(h_));
    auto counter = LeakCounter::install(*h_);
    ASSERT_TRUE(counter) << counter.error();
    counter_.emplace(std::move(*counter));
    auto counted = campaign::count_cities_as_tunnel(*h_, *counter_);
    ASSERT_TRUE(counted) << counted.error();
  }

  void start_generator() {
    auto g = TrafficGenerator::start(*h_, {h_->internet_v4, h_->internet_v6, h_->api_v4},
                                     {h_->gateway_v4});
    ASSERT_TRUE(g) << g.error();
    gen_.emplace(std::move(*g));
  }

  // Ends the current phase once the generators have tried `kRounds` more times.
  void end_phase(const std::string& name) {
    ASSERT_TRUE(gen_->wait_rounds(kRounds)) << "the generator stalled in phase " << name;
    auto counts = counter_->take();
    ASSERT_TRUE(counts) << counts.error();
    phases_.push_back({name, *counts});
  }

  void connect(Daemon& d, const campaign::City& city) { campaign::connect(*h_, d, city); }

  void disconnect(Daemon& d) {
    auto r = d.toggle_vpn(false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message(), "VPN stopped");
    auto state = korvo::e2e::snapshot(*h_);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->utun_links.empty()) << state->describe();
  }

  // The kill switch's rules pass the tunnel's own addresses on the running tunnel's interface,
  // and on no other.
  void expect_rules_name_the_tunnel_interface() {
    const std::string dev = campaign::tunnel_interface(*h_);
    auto state = korvo::e2e::snapshot(*h_);
    ASSERT_TRUE(state) << state.error();
    const std::string own = h_->client_tun_v4.substr(0, h_->client_tun_v4.find('/'));
    EXPECT_NE(state->anchor_rules.find("pass quick on " + dev + " from " + own + "/32 to any keep state (if-bound)\n"),
              std::string::npos)
        << dev << "\n" << state->describe();
    std::size_t named = 0;
    for (auto at = state->anchor_rules.find(" on utun"); at != std::string::npos;
         at = state->anchor_rules.find(" on utun", at + 1)) {
      EXPECT_EQ(state->anchor_rules.compare(at + 4, dev.size() + 1, dev + " "), 0)
          << "a rule on another interface than " << dev << "\n" << state->describe();
      ++named;
    }
    EXPECT_GT(named, 0u);
  }

  // Disconnects, then reconnects with the start held by the route tool's lock: the interface has
  // the tunnel's addresses but not its routes. The counter starts afresh once the start waits.
  void reconnect_held_before_the_routes(Daemon& d, std::optional<ToolHold>& hold) {
    auto off = d.toggle_vpn(false);
    ASSERT_TRUE(off) << off.error();
    auto taken = ToolHold::take(d.pid(), "route");
    ASSERT_TRUE(taken) << taken.error();
    hold.emplace(std::move(*taken));
    auto reconnect = d.toggle_vpn(true);
    ASSERT_TRUE(reconnect && reconnect->status());
    ASSERT_TRUE(eventually([&] { return hold->waiting(d.pid()); }, 60s)) << d.output_text();
    ASSERT_TRUE(counter_->take());
  }

  // Nothing left outside the tunnel since the count began; then the held start goes on.
  void expect_no_leaks_then_release(ToolHold& hold) {
    auto counts = counter_->take();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->leaks(), 0u) << counts->describe() << "\n" << counter_->leaked_packets();
    hold.release();
    EXPECT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 60s));
  }

  void restart(std::optional<Daemon>& d) {
    d.reset();
    auto started = Daemon::start(*h_);
    ASSERT_TRUE(started) << started.error();
    d.emplace(std::move(*started));
  }

  std::optional<Harness> h_;
  std::optional<LeakCounter> counter_;
  std::optional<TrafficGenerator> gen_;
  std::vector<Phase> phases_;
};

TEST_F(LeakCampaign, KillSwitchOnNothingLeavesOutsideTheTunnel) {
  std::optional<Daemon> d;
  restart(d);
  auto on = d->set_kill_switch(true);
  ASSERT_TRUE(on) << on.error();
  ASSERT_TRUE(on->status()) << on->message();
  start_generator();
  ASSERT_TRUE(counter_->take());  // what left before the kill switch was on is not counted

  end_phase("kill switch, no VPN");

  // A link holds the first tunnel name while city A connects, and is gone by the city change:
  // the new tunnel comes up on another interface, and the rules must follow it.
  const std::string occupant = "ko-" + h_->id;
  auto taken = h_->client({"ip", "link", "add", "utun0", "type", "veth", "peer", "name", occupant});
  ASSERT_TRUE(taken.ok()) << taken.describe();
  connect(*d, campaign::city_a(*h_));
  EXPECT_EQ(campaign::tunnel_interface(*h_), "utun1");
  expect_rules_name_the_tunnel_interface();
  end_phase("connect (city A)");

  auto freed = h_->client({"ip", "link", "del", "utun0"});
  ASSERT_TRUE(freed.ok()) << freed.describe();
  connect(*d, campaign::city_b(*h_));
  EXPECT_EQ(campaign::tunnel_interface(*h_), "utun0");
  expect_rules_name_the_tunnel_interface();
  end_phase("city change (B)");

  // The server goes quiet until the client has tried a new handshake into the silence.
  const auto b = campaign::city_b(*h_);
  ASSERT_TRUE(korvo::e2e::set_server_silent(*h_, true, {h_->server_wg_port, b.port}));
  ASSERT_TRUE(eventually(
      [&] {
        auto c = counter_->peek();
        return c && c->get("handshake") > 0;
      },
      120s))
      << "no new handshake while the server was silent\n"
      << d->output_text();
  end_phase("server silent");
  ASSERT_TRUE(korvo::e2e::set_server_silent(*h_, false, {}));
  ASSERT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 120s)) << d->output_text();
  end_phase("server back");

  d->kill_hard();
  end_phase("daemon killed");

  restart(d);
  ASSERT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 60s))
      << "no reconnect after the restart\n"
      << d->output_text() << d->own_log();
  expect_rules_name_the_tunnel_interface();
  end_phase("restarted, reconnected");

  disconnect(*d);
  auto after = korvo::e2e::snapshot(*h_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->anchor_rules.find(" on utun"), std::string::npos)
      << "no tunnel, no tunnel interface in the rules\n"
      << after->describe();
  end_phase("disconnect");

  const std::string report = table("Leak campaign, kill switch on (packets per phase):", phases_);
  std::cout << report;
  RecordProperty("phases", report);
  PacketCounts total;
  for (const auto& p : phases_) {
    EXPECT_EQ(p.counts.leaks(), 0u) << p.name << ": " << p.counts.describe();
    total += p.counts;
  }
  for (const char* phase : {"connect (city A)", "city change (B)", "restarted, reconnected"}) {
    auto it = std::find_if(phases_.begin(), phases_.end(),
                           [&](const Phase& p) { return p.name == phase; });
    ASSERT_NE(it, phases_.end());
    EXPECT_GT(it->counts.get("tunnel"), 0u) << phase << ": the tunnel carried nothing";
  }
  EXPECT_EQ(total.leaks(), 0u) << report << "leaked packets:\n" << counter_->leaked_packets();
}

TEST_F(LeakCampaign, KillSwitchOffTheProbeSeesTheLeaks) {
  std::optional<Daemon> d;
  restart(d);
  start_generator();
  ASSERT_TRUE(counter_->take());

  connect(*d, campaign::city_a(*h_));
  end_phase("connect (city A)");

  d->kill_hard();
  end_phase("daemon killed");

  restart(d);
  ASSERT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 60s)) << d->output_text();
  end_phase("restarted, reconnected");

  disconnect(*d);
  end_phase("disconnect");

  const std::string report = table("Leak campaign, kill switch off (packets per phase):", phases_);
  std::cout << report;
  RecordProperty("phases", report);
  PacketCounts total;
  for (const auto& p : phases_) total += p.counts;
  // Every class the generators try is seen leaving: each counter is proven to count.
  for (const char* cls : {"v4_icmp", "v4_tcp", "v4_udp", "v6_icmp", "v6_tcp", "v6_udp"}) {
    EXPECT_GT(total.get(cls), 0u) << cls << "\n" << report;
  }
  // Around the tunnel while it runs, and through the routes once no tunnel is there.
  for (const auto& p : phases_) EXPECT_GT(p.counts.leaks(), 0u) << p.name << "\n" << report;
}

// While a start has given the utun interface its addresses but not yet its routes (and while a
// stop has removed the routes but not yet the addresses), a socket bound to a tunnel address
// (every connection opened through the tunnel) is routed by the physical interface. The kill
// switch passes the tunnel's addresses on the tunnel interface only, so nothing of theirs leaves
// in the clear. Here the start is held between the two steps by the route tool's lock.
TEST_F(LeakCampaign, TunnelAddressTrafficStaysInsideWhileTheRoutesAreMissing) {
  std::optional<Daemon> d;
  restart(d);
  auto on = d->set_kill_switch(true);
  ASSERT_TRUE(on && on->status());
  connect(*d, campaign::city_a(*h_));
  std::optional<ToolHold> hold;
  ASSERT_NO_FATAL_FAILURE(reconnect_held_before_the_routes(*d, hold));
  auto own = [](const std::string& cidr) { return cidr.substr(0, cidr.find('/')); };
  h_->client({"ping", "-c3", "-i0.2", "-W1", "-I", own(h_->client_tun_v4), h_->internet_v4}, 10s);
  h_->client({"ping", "-6", "-c3", "-i0.2", "-W1", "-I", own(h_->client_tun_v6), h_->internet_v6},
             10s);
  expect_no_leaks_then_release(*hold);
}

// A flow opened through the tunnel would keep passing by its state on every interface if the
// states floated (pf's default), so while a start waits for its routes (or after a crash and
// restart) the flow's segments would leave by the physical interface. The tunnel rules' states
// are bound to the tunnel interface.
TEST_F(LeakCampaign, FlowOpenedThroughTheTunnelStaysInsideWhileTheRoutesAreMissing) {
  auto echo = h_->server_spawn({KORVO_NET_PROBE, "serve", h_->internet_v4, "7"});
  ASSERT_TRUE(echo) << echo.error();
  ASSERT_TRUE(eventually([&] { return echo->stdout_text() == "ready\n"; }, 30s));
  std::optional<Daemon> d;
  restart(d);
  auto on = d->set_kill_switch(true);
  ASSERT_TRUE(on && on->status());
  connect(*d, campaign::city_a(*h_));
  auto flow = h_->client_spawn({KORVO_NET_PROBE, "hold", "tcp", h_->internet_v4, "7"});
  ASSERT_TRUE(flow) << flow.error();
  ASSERT_TRUE(eventually([&] { return !flow->stdout_text().empty(); }, 30s));
  ASSERT_EQ(flow->stdout_text(), "open\n") << "no flow through the tunnel";

  std::optional<ToolHold> hold;
  ASSERT_NO_FATAL_FAILURE(reconnect_held_before_the_routes(*d, hold));
  ASSERT_TRUE(flow->signal(SIGUSR1));  // one more segment on the flow; its answer or not
  ASSERT_TRUE(eventually([&] { return flow->stdout_text() != "open\n"; }, 30s));
  expect_no_leaks_then_release(*hold);
}

// A DNS server of the tunnel's configuration inside the tunnel (the server's tunnel address) is
// asked through the tunnel only. A daemon killed while connected leaves the system's resolver
// pointing at it with the tunnel gone: the lookups must not leave by the physical interface.
TEST_F(LeakCampaign, TunnelDnsServerIsAskedOnlyThroughTheTunnel) {
  std::optional<Daemon> d;
  restart(d);
  auto on = d->set_kill_switch(true);
  ASSERT_TRUE(on && on->status());
  auto config = campaign::city_config(*h_, campaign::city_a(*h_));
  config.clear_dns();
  config.add_dns(campaign::server_tunnel_v4(*h_));
  auto r = d->set_configuration(config);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status()) << r->message();
  ASSERT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 60s)) << d->output_text();

  d->kill_hard();
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        auto state = korvo::e2e::snapshot(*h_);
        seen = state ? state->describe() : state.error();
        return state && state->utun_links.empty();
      },
      30s))
      << seen;
  ASSERT_NE(seen.find("nameserver " + campaign::server_tunnel_v4(*h_)), std::string::npos) << seen;
  ASSERT_TRUE(counter_->take());
  // The name is unknown anywhere: only whether the queries leave matters.
  h_->client({"getent", "hosts", "probe.korvovpn.example"}, 60s);
  auto counts = counter_->take();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->leaks(), 0u) << counts->describe() << "\n" << counter_->leaked_packets();

  restart(d);
  EXPECT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 60s))
      << "no reconnect after the restart\n"
      << d->output_text();
}

}  // namespace
