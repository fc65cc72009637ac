// The kill switch really blocks: the library drives the stand-in pfctl inside the client
// namespace of the harness, and traffic to the server namespace is probed with UDP, TCP and ping.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using korvo::e2e::Harness;

const std::string kProbe = KILLSWITCH_NET_PROBE;
const std::string kCtl = KILLSWITCH_CTL;
const std::string kLockdownClear = LOCKDOWN_CLEAR_BIN;

class KillSwitchEnforcement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvo::e2e::skip_reason()) GTEST_SKIP() << *reason;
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
    for (int i = 0; i < 50 && (server_->stdout_text().empty() || local_->stdout_text().empty());
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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

}  // namespace
