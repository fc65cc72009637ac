// The daemon commands through the command table against the real korvovpn-service, running as
// root in the harness's namespaces; its control socket is reached through the daemon's mount
// namespace in /proc.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "desktop/command_table.h"
#include "desktop/log.h"
#include "e2e/harness.h"
#include "shell/app.h"
#include "support/daemon_proxy.h"
#include "support/log_records.h"
#include "support/page_calls.h"
#include "common/test_skip.h"

namespace korvo::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::Json;

const std::string kDaemon = KORVO_BINARY_DIR "/daemon/korvovpn-service";

using testing::AdmitAll;

class DaemonClientE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = e2e::skip_reason()) KORVO_SKIP_TEST(*reason);
    auto h = e2e::Harness::up();
    ASSERT_TRUE(h) << h.error();
    harness_.emplace(std::move(*h));
    dir_ = fs::temp_directory_path() / ("korvo-e2e-app-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start_daemon();

    CommandTableOptions options;
    options.storage = std::make_shared<SecureStorage>(std::make_shared<platform::FileSecretStore>((dir_ / "keychain").string()));
    table_.emplace(std::move(options));
    app_.set_command_handler([this](shell::Invoke& invoke) { return table_->handle(invoke); });
    app_.set_gate(std::make_shared<AdmitAll>());
    app_.events().listen("wireguard-info", shell::EventTarget::any(), [this](const shell::Event& e) {
      std::lock_guard lock(mutex_);
      order_.push_back("event " + e.payload.dump());
    });
  }
  void TearDown() override {
    app_.shutdown();
    daemon_.reset();
    harness_.reset();
    fs::remove_all(dir_);
  }

  void start_daemon() {
    auto p = harness_->client_spawn({kDaemon});
    ASSERT_TRUE(p) << p.error();
    daemon_.emplace(std::move(*p));
    socket_ = "/proc/" + std::to_string(daemon_->pid()) + "/root/run/korvovpn/daemon.sock";
    // The socket file appears once the daemon serves.
    for (int i = 0; i < 6000 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket_)) << daemon_->stderr_text();
    // The app's fixed socket path: a link to the daemon's socket as its mount namespace shows it.
    link_ = dir_ / "daemon.sock";
    fs::remove(link_);
    fs::create_symlink(socket_, link_);
  }

  void manage_state(const fs::path& socket) {
    app_.state().manage(std::make_shared<AppState>(AppState{*open_ipc_connection(socket.string())}));
  }

  std::string call(const std::string& name, const std::string& args = "{}") {
    return testing::page_call(app_, name, args, [&] {
      std::lock_guard lock(mutex_);
      order_.push_back("answer " + name);
    });
  }

  std::vector<std::string> take_order() {
    std::lock_guard lock(mutex_);
    return std::exchange(order_, {});
  }

  std::string tunnel_config(bool with_keypair) const {
    Json config = Json::object();
    config["endpoint"] = harness_->server_wg_endpoint;
    config["addresses"] = Json::array({harness_->client_tun_v4, harness_->client_tun_v6});
    if (with_keypair) {
      config["keypair"] = {{"public_key", harness_->server_wg_pubkey}, {"private_key", harness_->client_wg_privkey}};
    }
    config["dns"] = Json::array();
    config["location"] = {{"name", "test-1"}, {"location", "Test"}};
    return Json{{"config", config}}.dump();
  }

  std::optional<e2e::Harness> harness_;
  std::optional<e2e::Process> daemon_;
  std::string socket_;
  fs::path dir_, link_;
  std::optional<CommandTable> table_;
  testing::LogRecords records_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  shell::App app_;
};

// The frame's lines for a command that got a reply.
std::vector<std::string> reply_lines(const std::string& called, const std::string& request, const std::string& success,
                                     const std::string& completed) {
  return {"TRACE " + called,
          "TRACE get_client: attempting to connect to wireguard service",
          "DEBUG get_client: successfully connected to wireguard service",
          "DEBUG " + request,
          "DEBUG " + success,
          "INFO " + completed};
}

TEST_F(DaemonClientE2e, EveryCommandWithItsReplyLogLinesAndEvent) {
  manage_state(link_);
  struct Step {
    std::string command, args;
    std::string reply;                // exact, or a prefix when it ends with "*"
    std::vector<std::string> lines;   // the command's log lines
    std::vector<std::string> order;   // event and answer
  };
  const std::string public_key = harness_->server_wg_pubkey;
  const Step steps[] = {
      {"get_initial_state", "{}", R"(resolve: {"kill_switch":false,"auto_restart":false})",
       reply_lines("get_initial_state: called", "get_initial_state: requesting initial state",
                   "get_initial_state: initial state retrieved successfully", "get_initial_state: completed successfully"),
       {"answer get_initial_state"}},
      {"get_wireguard_status", "{}", R"(resolve: {"status":false,"message":"Disconnected"})",
       reply_lines("get_wireguard_status: called", "get_wireguard_status: requesting status",
                   "get_wireguard_status: status retrieved successfully", "get_wireguard_status: completed with status=false"),
       {R"(event {"status":false})", "answer get_wireguard_status"}},
      {"get_wireguard_configuration", "{}", R"(resolve: {"config":null})",
       reply_lines("get_wireguard_configuration: called", "get_wireguard_configuration: requesting configuration",
                   "get_wireguard_configuration: configuration retrieved successfully",
                   "get_wireguard_configuration: completed successfully"),
       {"answer get_wireguard_configuration"}},
      {"set_wireguard_optional", R"({"config":{"dns":[],"listen_port":70000}})",
       R"(resolve: {"status":false,"message":"Validation error: *)",
       reply_lines("set_wireguard_optional: called", "set_wireguard_optional: sending optional configuration request",
                   "set_wireguard_optional: optional configuration set successfully",
                   "set_wireguard_optional: completed with status=false"),
       {"answer set_wireguard_optional"}},
      {"update_wireguard_configuration",
       R"({"config":{"private_key":"oK2bMHbIiWNOXBZhbZ4HbcCoLgjRGs2o4V4YnfRpz1A=","ipv4":"10.64.0.2/32","ipv6":"fd00:64::2/128"}})",
       R"(resolve: {"status":false,"message":"Error: Invalid WireGuard result: No configuration to update"})",
       reply_lines("update_wireguard_configuration: called",
                   "update_wireguard_configuration: sending configuration update request",
                   "update_wireguard_configuration: configuration updated successfully",
                   "update_wireguard_configuration: completed with status=false"),
       {"answer update_wireguard_configuration"}},
      {"set_wireguard_configuration", tunnel_config(true),
       R"(resolve: {"status":true,"message":"Configuration set successfully"})",
       reply_lines("set_wireguard_configuration: called",
                   "set_wireguard_configuration: client connected, sending configuration request",
                   "set_wireguard_configuration: configuration set successfully",
                   "set_wireguard_configuration: completed with status=true"),
       {R"(event {"status":true})", "answer set_wireguard_configuration"}},
      {"get_wireguard_configuration", "{}",
       R"(resolve: {"config":{"public_key":")" + public_key +
           R"(","dns":[],"listen_port":null,"persistent_keepalive":25,"mtu":1420,"endpoint_port":51820,"allow_lan":false}})",
       reply_lines("get_wireguard_configuration: called", "get_wireguard_configuration: requesting configuration",
                   "get_wireguard_configuration: configuration retrieved successfully",
                   "get_wireguard_configuration: completed successfully"),
       {"answer get_wireguard_configuration"}},
      {"set_wireguard_status", R"({"config":{"enabled":false}})", R"(resolve: {"status":false,"message":"VPN stopped"})",
       reply_lines("set_wireguard_status: called with enabled=false", "set_wireguard_status: toggling VPN to enabled=false",
                   "set_wireguard_status: VPN toggled successfully", "set_wireguard_status: completed with status=false"),
       {R"(event {"status":false})", "answer set_wireguard_status"}},
      {"set_kill_switch", R"({"status":true})", R"(resolve: {"status":true,"message":"Kill switch enabled"})",
       reply_lines("set_kill_switch: called with status=true", "set_kill_switch: setting kill switch to true",
                   "set_kill_switch: kill switch set successfully", "set_kill_switch: completed with status=true"),
       {"answer set_kill_switch"}},
      {"set_kill_switch", R"({"status":false})", R"(resolve: {"status":false,"message":"Kill switch disabled"})",
       reply_lines("set_kill_switch: called with status=false", "set_kill_switch: setting kill switch to false",
                   "set_kill_switch: kill switch set successfully", "set_kill_switch: completed with status=false"),
       {"answer set_kill_switch"}},
      {"set_auto_connect_startup", R"({"status":false})",
       R"(resolve: {"status":true,"message":"Auto-connect on restart disabled"})",
       reply_lines("set_auto_connect_startup: called with status=false", "set_auto_connect_startup: setting auto-connect to false",
                   "set_auto_connect_startup: auto-connect set successfully",
                   "set_auto_connect_startup: completed with status=true"),
       {"answer set_auto_connect_startup"}},
      {"remove_all_config", "{}", R"(resolve: {"status":false,"message":"Configuration removed"})",
       reply_lines("remove_all_config: called", "remove_all_config: sending remove configuration request",
                   "remove_all_config: configuration removed successfully", "remove_all_config: completed with status=false"),
       {"answer remove_all_config"}},
      // The daemon refuses a configuration without key pair with a gRPC status: no event.
      {"set_wireguard_configuration", tunnel_config(false), R"(reject: {"status":false,"message":"KeyPair is required"})",
       {"TRACE set_wireguard_configuration: called", "TRACE get_client: attempting to connect to wireguard service",
        "DEBUG get_client: successfully connected to wireguard service",
        "DEBUG set_wireguard_configuration: client connected, sending configuration request",
        "ERROR set_wireguard_configuration: error setting configuration: status: INVALID_ARGUMENT, message: "
        "\"KeyPair is required\", details: [], metadata: {}"},
       {"answer set_wireguard_configuration"}},
  };
  for (const auto& step : steps) {
    records_.clear();
    take_order();
    const std::string reply = call(step.command, step.args);
    if (step.reply.ends_with("*")) {
      EXPECT_TRUE(reply.starts_with(step.reply.substr(0, step.reply.size() - 1))) << step.command << ": " << reply;
    } else {
      EXPECT_EQ(reply, step.reply) << step.command;
    }
    EXPECT_EQ(records_.lines(log::kTargetWireguard), step.lines) << step.command;
    EXPECT_EQ(take_order(), step.order) << step.command;
  }
  // The private key never reaches the log.
  EXPECT_EQ(records_.all_text().find(harness_->client_wg_privkey), std::string::npos);
}

TEST_F(DaemonClientE2e, OneConnectionPerCommandAndALongCallOutlivesKeepAlive) {
  testing::DaemonProxy proxy((dir_ / "proxy.sock").string(), link_.string());
  ASSERT_TRUE(proxy.listening());
  manage_state(proxy.path());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(call("get_initial_state"), R"(resolve: {"kill_switch":false,"auto_restart":false})");
    EXPECT_EQ(proxy.accepted(), i);
    EXPECT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 0; })) << "the command's connection stayed open";
  }

  // The daemon's reply is held back while the client's PINGs (every 5 s) keep passing; after
  // three of them more than ten seconds have gone by, and the call still completes.
  proxy.hold_replies();
  const auto started = std::chrono::steady_clock::now();
  auto webview = std::make_shared<shell::Webview>("main", "korvo://localhost/");
  std::promise<shell::IpcReply> done;
  app_.handle_ipc("get_wireguard_status", "{}", webview, [&](shell::IpcReply r) { done.set_value(std::move(r)); });
  auto answer = done.get_future();
  ASSERT_TRUE(proxy.wait_for([&] { return proxy.client_pings() >= 3 && proxy.daemon_pings_acked() >= 3; }, 90s))
      << "pings " << proxy.client_pings() << " acked " << proxy.daemon_pings_acked();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered while the reply was held";
  proxy.release();
  const auto reply = answer.get();
  EXPECT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, R"({"status":false,"message":"Disconnected"})");
  EXPECT_EQ(proxy.daemon_goaways(), 0);
  EXPECT_EQ(proxy.accepted(), 4);
}

TEST_F(DaemonClientE2e, StoppedDaemonIsATransportErrorAndARestartedOneIsReachedAgain) {
  manage_state(link_);
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  ASSERT_EQ(daemon_->wait(30s), 0) << daemon_->stderr_text();
  records_.clear();
  take_order();
  EXPECT_EQ(call("get_wireguard_status"), R"(reject: {"status":false,"message":"transport error"})");
  EXPECT_EQ(call("get_initial_state"), R"(reject: "transport error")");
  EXPECT_EQ(take_order(), (std::vector<std::string>{"answer get_wireguard_status", "answer get_initial_state"}));
  EXPECT_EQ(records_.lines(log::kTargetWireguard),
            (std::vector<std::string>{"TRACE get_wireguard_status: called",
                                      "TRACE get_client: attempting to connect to wireguard service",
                                      "ERROR get_client: error connecting to wireguard service: transport error",
                                      "TRACE get_initial_state: called",
                                      "TRACE get_client: attempting to connect to wireguard service",
                                      "ERROR get_client: error connecting to wireguard service: transport error"}));

  // A daemon started again at the same path is reached by the next command.
  start_daemon();
  EXPECT_EQ(call("get_wireguard_status"), R"(resolve: {"status":false,"message":"Disconnected"})");
}

}  // namespace
}  // namespace korvo::desktop
