// Fault campaign: korvovpn-service is killed (SIGKILL, with the tool runs it has in flight) at
// each step of a connect and of a disconnect, each step held in place by the system itself (the
// resolver holding its answer, a stand-in tool waiting at its lock, the server not answering)
// and found by the daemon's own output or the system state. A fresh daemon must then bring the
// system to the state each step calls for: connected again when the kill came after the tunnel
// task wrote the marker (every step of a start, and a disconnect, which deletes the marker only
// once the tunnel is down), otherwise no utun device, no routes of ours and the user's own DNS;
// the packet filter as the kill-switch setting says; the keychain records intact. A clean
// disconnect afterwards must leave exactly the system the user had. Then storage that fails while
// saving: a full disk and a read-only keychain folder.

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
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
using korvo::e2e::SystemState;
using korvo::e2e::ToolHold;
namespace campaign = korvo::e2e::campaign;

enum class Step { Connect, Disconnect };
enum class Hold { None, Resolver, Tool, SilentServer };

struct KillPoint {
  const char* name;
  Step step;         // a connect to city B (from A stored and disconnected), or a disconnect from B
  Hold hold;         // what keeps the daemon at the step until the kill
  const char* tool;  // the stand-in held (Hold::Tool)
  bool kill_switch;  // the kill-switch setting during the run
  bool b_saved;      // city B's configuration is stored by the time of the kill
  bool reconnects;   // the marker is there after the kill, so a fresh daemon connects again
};

std::ostream& operator<<(std::ostream& os, const KillPoint& k) { return os << k.name; }

const KillPoint kKillPoints[] = {
    {"AfterTheRequest", Step::Connect, Hold::Resolver, nullptr, false, false, false},
    {"DuringResolution", Step::Connect, Hold::Resolver, nullptr, true, false, false},
    {"KillSwitchRulesForTheNewCity", Step::Connect, Hold::Tool, "pfctl", true, false, false},
    {"AfterTheDeviceExists", Step::Connect, Hold::Tool, "ifconfig", false, true, true},
    {"AfterTheRoutes", Step::Connect, Hold::Tool, "networksetup", true, true, true},
    {"AfterDns", Step::Connect, Hold::SilentServer, nullptr, true, true, true},
    {"Connected", Step::Connect, Hold::None, nullptr, false, true, true},
    {"DisconnectRestoringDns", Step::Disconnect, Hold::Tool, "networksetup", true, true, true},
    {"DisconnectRemovingRoutes", Step::Disconnect, Hold::Tool, "route", false, true, true},
    {"DisconnectRemovingAddresses", Step::Disconnect, Hold::Tool, "ifconfig", true, true, true},
};

// How long the resolver holds its answer for city B: far beyond the daemon's two lookups.
constexpr int kResolverHoldMs = 600000;

// The DNS servers of every enabled service in the services file, one line per service.
std::vector<std::string> service_dns(const std::string& services) {
  std::vector<std::string> out;
  std::istringstream in(services);
  for (std::string line; std::getline(in, line);) {
    auto first = line.find('\t'), second = line.find('\t', first + 1),
         third = line.find('\t', second + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    out.push_back(line.substr(second + 1,
                              third == std::string::npos ? std::string::npos : third - second - 1));
  }
  return out;
}

std::string stored_endpoint(const SystemState& s) {
  auto it = s.keychain.find("tunnel_configuration");
  if (it == s.keychain.end()) return "(none)";
  auto json = nlohmann::json::parse(it->second, nullptr, false);
  if (json.is_discarded() || !json.contains("endpoint") || !json["endpoint"].is_string()) {
    return "(corrupt: " + it->second + ")";
  }
  return json["endpoint"].get<std::string>();
}

std::string stored_flags(const SystemState& s) {
  auto it = s.keychain.find("tunnel_state");
  if (it == s.keychain.end()) return "(none)";
  auto json = nlohmann::json::parse(it->second, nullptr, false);
  if (json.is_discarded()) return "(corrupt: " + it->second + ")";
  return json.dump();
}

std::string flags_json(bool kill_switch) {
  return nlohmann::json{{"kill_switch_enabled", kill_switch}, {"auto_connect_on_restart", false}}
      .dump();
}

class FaultCampaign : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    if (auto reason = korvo::e2e::skip_reason()) KORVO_SKIP_TEST(*reason);
    const bool hold_b = GetParam().hold == Hold::Resolver;
    ASSERT_NO_FATAL_FAILURE(campaign::provider_up(h_, hold_b ? kResolverHoldMs : 0));
    auto base = korvo::e2e::snapshot(*h_);
    ASSERT_TRUE(base) << base.error();
    baseline_ = *base;
  }

  SystemState state() {
    auto s = korvo::e2e::snapshot(*h_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : SystemState{};
  }

  void connect(Daemon& d, const campaign::City& city) { campaign::connect(*h_, d, city); }

  // What the user had, untouched: no utun, our routes gone, the user's own DNS, no marker.
  void expect_clean(const SystemState& s, const std::string& when) {
    EXPECT_TRUE(s.utun_links.empty()) << when << "\n" << s.describe();
    EXPECT_EQ(s.routes_v4, baseline_.routes_v4) << when << "\n" << s.describe();
    EXPECT_EQ(s.routes_v6, baseline_.routes_v6) << when << "\n" << s.describe();
    EXPECT_EQ(service_dns(s.services), service_dns(baseline_.services))
        << when << ": the user's own DNS\n"
        << s.describe();
    EXPECT_NE(s.resolv_conf.find("nameserver 192.0.2.1\n"), std::string::npos) << when << "\n"
                                                                               << s.describe();
    EXPECT_EQ(s.resolv_conf.find("nameserver " + h_->dns_v4), std::string::npos) << when << "\n"
                                                                                 << s.describe();
  }

  void expect_pf(const SystemState& s, bool kill_switch, const std::string& when) {
    if (kill_switch) {
      EXPECT_TRUE(s.pf_enabled && s.pf_table) << when << ": the kill switch is on\n"
                                              << s.describe();
      EXPECT_NE(s.anchor_rules.find("block drop quick all"), std::string::npos) << when << "\n"
                                                                                << s.describe();
    } else {
      EXPECT_FALSE(s.pf_enabled || s.pf_table) << when << ": the kill switch is off\n"
                                               << s.describe();
    }
  }

  void expect_records(const SystemState& s, const KillPoint& k, const std::string& when) {
    const auto expected = k.b_saved ? campaign::city_b(*h_) : campaign::city_a(*h_);
    EXPECT_EQ(stored_endpoint(s), expected.endpoint()) << when;
    EXPECT_EQ(stored_flags(s), flags_json(k.kill_switch)) << when;
    EXPECT_TRUE(s.keychain_strays.empty()) << when << "\n" << s.describe();
  }

  std::optional<Harness> h_;
  SystemState baseline_;
};

TEST_P(FaultCampaign, KilledDaemonRestartsIntoAConsistentState) {
  const KillPoint& k = GetParam();
  const auto a = campaign::city_a(*h_), b = campaign::city_b(*h_);
  auto started = Daemon::start(*h_);
  ASSERT_TRUE(started) << started.error();
  std::optional<Daemon> d;
  d.emplace(std::move(*started));
  auto kill_switch = d->set_kill_switch(k.kill_switch);
  ASSERT_TRUE(kill_switch && kill_switch->status() == k.kill_switch);
  // City A stored; for a disconnect, connected to B; for a connect, disconnected.
  connect(*d, a);
  if (k.step == Step::Disconnect) {
    connect(*d, b);
  } else {
    ASSERT_TRUE(d->toggle_vpn(false));
    ASSERT_TRUE(eventually([&] { return state().utun_links.empty(); }, 30s));
  }

  std::optional<ToolHold> hold;
  if (k.hold == Hold::Tool) {
    auto taken = ToolHold::take(d->pid(), k.tool);
    ASSERT_TRUE(taken) << taken.error();
    hold.emplace(std::move(*taken));
  }
  if (k.hold == Hold::SilentServer) {
    ASSERT_TRUE(korvo::e2e::set_server_silent(*h_, true, {h_->server_wg_port, b.port}));
  }
  h_->clear_dns_log();
  const std::size_t output_mark = d->stdout_text().size();

  // The request; its reply (if any) is lost with the daemon.
  auto call = std::async(std::launch::async, [&, dd = &*d] {
    return k.step == Step::Connect ? dd->set_configuration(campaign::city_config(*h_, b), 30s)
                                   : dd->toggle_vpn(false);
  });

  // The step, seen by the daemon's own lines or in the system.
  const pid_t pid = d->pid();
  bool reached = false;
  if (std::string(k.name) == "AfterTheRequest") {
    reached = d->wait_own_log("Received gRPC command: setConfiguration");
  } else if (k.hold == Hold::Resolver) {
    reached =
        eventually([&] { return h_->dns_log().find(b.host + " A") != std::string::npos; }, 60s);
  } else if (k.hold == Hold::Tool) {
    reached = eventually([&] { return hold->waiting(pid); }, 60s);
    if (reached && std::string(k.tool) == "ifconfig" && k.step == Step::Connect) {
      EXPECT_FALSE(state().utun_links.empty()) << "the device exists before its addresses";
    }
  } else if (k.hold == Hold::SilentServer) {
    reached = d->wait_stdout("DNS configured: ", 60s, output_mark);
  } else {
    reached = eventually([&] { return campaign::tunnel_answers(*h_); }, 60s);
  }
  ASSERT_TRUE(reached) << k.name << ": the step was not reached\n"
                       << d->output_text() << d->own_log();

  const auto killed_with = d->kill_hard();
  hold.reset();
  call.wait();
  if (k.hold == Hold::SilentServer) {
    ASSERT_TRUE(korvo::e2e::set_server_silent(*h_, false, {}));
  }
  const SystemState after_kill = state();

  // A fresh daemon; the marker decides whether it reconnects, and the step whether it is there.
  ASSERT_EQ(after_kill.marker, k.reconnects)
      << k.name << ": the marker after the kill\n" << after_kill.describe() << d->own_log();
  d.reset();
  started = Daemon::start(*h_);
  ASSERT_TRUE(started) << started.error();
  d.emplace(std::move(*started));
  std::string outcome;
  if (k.reconnects) {
    ASSERT_TRUE(eventually([&] { return campaign::tunnel_answers(*h_); }, 60s))
        << "the marker says connected, but no reconnect\n"
        << d->output_text() << d->own_log();
    auto status = d->get_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->status()) << status->message();
    const SystemState s = state();
    EXPECT_FALSE(s.utun_links.empty()) << s.describe();
    for (const auto& dns : service_dns(s.services)) EXPECT_EQ(dns, h_->dns_v4) << s.describe();
    expect_pf(s, k.kill_switch, "reconnected");
    expect_records(s, k, "reconnected");
    outcome = "reconnected (marker present)";
    auto off = d->toggle_vpn(false);
    ASSERT_TRUE(off) << off.error();
  } else {
    auto status = d->get_status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->status()) << status->message();
    const SystemState s = state();
    expect_clean(s, "restarted without a marker");
    expect_pf(s, k.kill_switch, "restarted without a marker");
    expect_records(s, k, "restarted without a marker");
    outcome = "disconnected, clean (no marker)";
  }

  // Disconnected by the user: exactly the system the user had.
  const SystemState end = state();
  expect_clean(end, "after the final disconnect");
  EXPECT_FALSE(end.marker);
  expect_pf(end, k.kill_switch, "after the final disconnect");
  expect_records(end, k, "after the final disconnect");

  std::string tools;
  for (const auto& t : killed_with) tools += " " + t;
  std::ostringstream report;
  report << "kill point " << k.name << " (kill switch " << (k.kill_switch ? "on" : "off")
         << "): killed with [" << tools << " ], after the kill: utun "
         << after_kill.utun_links.size() << ", marker " << (after_kill.marker ? "yes" : "no")
         << ", DNS "
         << (service_dns(after_kill.services) == service_dns(baseline_.services) ? "user's"
                                                                                 : "tunnel's")
         << "; after the restart: " << outcome << "\n";
  std::cout << report.str();
  RecordProperty("outcome", report.str());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, FaultCampaign, ::testing::ValuesIn(kKillPoints),
                         [](const auto& info) { return std::string(info.param.name); });

// Storage that fails while the daemon saves: the keychain folder full, or read-only.
struct StorageFault {
  const char* name;
  const char* break_it;  // shell, in the client namespace
  const char* mend_it;
  const char* cause;  // the system's error text the log must name
};

std::ostream& operator<<(std::ostream& os, const StorageFault& f) { return os << f.name; }

const StorageFault kStorageFaults[] = {
    {"FullDisk",
     "dd if=/dev/zero of=/var/lib/korvovpn/filler bs=4k 2>/dev/null; test -s "
     "/var/lib/korvovpn/filler",
     "rm /var/lib/korvovpn/filler", "No space left on device"},
    {"ReadOnlyFolder", "mount -o remount,ro /var/lib/korvovpn",
     "mount -o remount,rw /var/lib/korvovpn", "Read-only file system"},
};

class StorageFaults : public ::testing::TestWithParam<StorageFault> {};

TEST_P(StorageFaults, SavingFailsClearlyAndLosesNothing) {
  if (auto reason = korvo::e2e::skip_reason()) KORVO_SKIP_TEST(*reason);
  const StorageFault& f = GetParam();
  auto h = Harness::up();
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(h->dns_script(campaign::dns_script(*h)));
  ASSERT_TRUE(campaign::add_cities(*h));
  // A small file system of its own for the daemon's keychain, so that filling it is cheap.
  auto mounted = h->client(
      {"mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "korvo-keychain", "/var/lib/korvovpn"});
  ASSERT_TRUE(mounted.ok()) << mounted.describe();
  const auto a = campaign::city_a(*h), b = campaign::city_b(*h);

  auto started = Daemon::start(*h);
  ASSERT_TRUE(started) << started.error();
  std::optional<Daemon> d;
  d.emplace(std::move(*started));
  auto on = d->set_kill_switch(true);
  ASSERT_TRUE(on && on->status());
  auto first = d->set_configuration(campaign::city_config(*h, a));
  ASSERT_TRUE(first && first->status());
  ASSERT_TRUE(eventually([&] { return campaign::tunnel_answers(*h); }, 60s)) << d->output_text();
  auto before = korvo::e2e::snapshot(*h);
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(stored_endpoint(*before), a.endpoint()) << before->describe();

  auto broken = h->client({"sh", "-c", f.break_it});
  ASSERT_TRUE(broken.ok()) << broken.describe();
  const std::size_t log_mark = d->own_log().size();

  // A new city and the kill switch off: both work now, neither can be stored.
  auto second = d->set_configuration(campaign::city_config(*h, b));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->status()) << second->message();
  EXPECT_TRUE(eventually([&] { return campaign::tunnel_answers(*h); }, 60s)) << d->output_text();
  auto off = d->set_kill_switch(false);
  ASSERT_TRUE(off) << off.error();
  const std::string log = d->own_log().substr(log_mark);
  for (const char* line : {"Failed to persist configuration: ", "Failed to persist state: "}) {
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    const std::string rest = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(rest.find(f.cause), std::string::npos) << rest;
  }

  // What was stored before is still there, whole; no half-written file beside it.
  auto during = korvo::e2e::snapshot(*h);
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(during->keychain, before->keychain) << during->describe();
  EXPECT_TRUE(during->keychain_strays.empty()) << during->describe();

  // Storage back, the daemon restarted: it comes back with the last state it could store.
  auto mended = h->client({"sh", "-c", f.mend_it});
  ASSERT_TRUE(mended.ok()) << mended.describe();
  ASSERT_EQ(d->terminate(), 0);
  d.reset();
  started = Daemon::start(*h);
  ASSERT_TRUE(started) << started.error();
  d.emplace(std::move(*started));
  EXPECT_TRUE(eventually([&] { return campaign::tunnel_answers(*h); }, 60s))
      << d->output_text() << d->own_log();
  auto state = d->initial_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->kill_switch()) << "the stored setting, on, is in force again";
  auto after = korvo::e2e::snapshot(*h);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(stored_endpoint(*after), a.endpoint()) << after->describe();
  EXPECT_NE(after->anchor_rules.find(a.address + " port = " + std::to_string(a.port)),
            std::string::npos)
      << "the kill switch follows the restored city\n"
      << after->describe();
  std::cout << "storage fault " << f.name << ": the writes failed with \"" << f.cause
            << "\", the stored records stayed whole, the restart restored city " << a.name << "\n";
}

INSTANTIATE_TEST_SUITE_P(Storage, StorageFaults, ::testing::ValuesIn(kStorageFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
