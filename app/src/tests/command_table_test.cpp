// The command table through the shell: names, argument errors with the shell's texts, the
// synchronous secure-storage and reveal commands, and the daemon commands as tasks.

#include "desktop/command_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "desktop/control_json.h"
#include "desktop/log.h"
#include "shell/app.h"
#include "support/daemon_proxy.h"
#include "support/fake_daemon.h"
#include "support/log_records.h"
#include "support/page_calls.h"

namespace korvo::desktop {
namespace {

namespace fs = std::filesystem;
using shell::Json;

const std::string kAccount =
    R"({"username":"u","id":null,"device_name":"Mac","bearer_token":"B","account_created_at":1,)"
    R"("account_expires_at":2,"ips":{"allocated":3,"available":2},"is_active":true})";
const std::string kTunnel =
    R"({"id":"d1","ipv4_address":"10.64.0.2","ipv4_netmask":32,"ipv6_address":"fd00::2","ipv6_netmask":128,)"
    R"("endpoint_port":51820,"dns":["a","b","c"],"keys":{"public_key":"P","private_key":"K"},)"
    R"("selected_location":null})";
const std::string kCleanup = R"({"remove_config":true,"tokens":["TOKEN-SECRET-1","TOKEN-SECRET-2"]})";

using testing::AdmitAll;

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvo-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    daemon_.emplace((dir_ / "d.sock").string(), [](const std::string& method, const google::protobuf::Message&,
                                                   google::protobuf::Message* reply) {
      if (method == "setConfiguration") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "KeyPair is required");
      if (auto* r = dynamic_cast<wireguard::Response*>(reply)) r->set_message(method);
      return grpc::Status::OK;
    });
    proxy_.emplace((dir_ / "p.sock").string(), (dir_ / "d.sock").string());
    CommandTableOptions options;
    options.storage = std::make_shared<SecureStorage>(std::make_shared<platform::FileSecretStore>((dir_ / "keychain").string()));
    options.reveal = [this](std::string_view path) { revealed_.emplace_back(path); };
    table_.emplace(std::move(options));
    app_.set_command_handler([this](shell::Invoke& invoke) { return table_->handle(invoke); });
    app_.set_gate(std::make_shared<AdmitAll>());
    app_.events().listen("wireguard-info", shell::EventTarget::any(), [this](const shell::Event& e) {
      std::lock_guard lock(mutex_);
      order_.push_back(e.name + " " + e.payload.dump());
    });
  }
  void TearDown() override {
    app_.shutdown();
    fs::remove_all(dir_);
  }

  void manage_state() { app_.state().manage(std::make_shared<AppState>(AppState{*open_ipc_connection(proxy_->path())})); }

  // "resolve: JSON" or "reject: JSON" of one page call with arguments given as JSON text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    return testing::page_call(app_, name, args, [&] {
      std::lock_guard lock(mutex_);
      order_.push_back("answered " + name);
    });
  }

  fs::path dir_;
  std::optional<testing::FakeDaemon> daemon_;
  std::optional<testing::DaemonProxy> proxy_;
  std::optional<CommandTable> table_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::string> revealed_;
  shell::App app_;  // last: its tasks end before the rest goes
};

TEST_F(CommandTableTest, NamesMatchExactly) {
  manage_state();
  for (const char* name : {"Get_account_secret", "get_account_secret ", " get_account_secret", "get_account",
                           "getStatus", "", "plugin:get_account_secret", "GET_WIREGUARD_STATUS",
                           "get_cleanup", "delete_cleanup_secrets", "set_pending_cleanup"}) {
    EXPECT_EQ(call(name), "reject: " + Json(std::string("Command ") + name + " not found").dump()) << name;
  }
  EXPECT_EQ(proxy_->accepted(), 0);
}

TEST_F(CommandTableTest, ArgumentErrorsRunNothing) {
  manage_state();
  const auto missing = [](const std::string& command, const std::string& key) {
    return R"(reject: "invalid args `)" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key + "\"";
  };
  const auto invalid = [](const std::string& command, const std::string& key, const std::string& message) {
    return R"(reject: "invalid args `)" + key + "` for command `" + command + "`: " + message + "\"";
  };
  struct Case {
    std::string command, args, expected;
  } cases[] = {
      {"set_wireguard_configuration", "{}", missing("set_wireguard_configuration", "config")},
      {"set_wireguard_configuration", R"({"config":{"endpoint":"e","addresses":[]}})",
       invalid("set_wireguard_configuration", "config", "missing field `dns`")},
      {"set_wireguard_configuration", R"({"config":null})",
       invalid("set_wireguard_configuration", "config", "invalid type: null, expected struct WireGuardConfiguration")},
      {"set_wireguard_status", R"({"enabled":true})", missing("set_wireguard_status", "config")},
      {"set_wireguard_status", R"({"config":{}})", invalid("set_wireguard_status", "config", "missing field `enabled`")},
      {"set_wireguard_status", R"({"config":{"enabled":"true"}})",
       invalid("set_wireguard_status", "config", "invalid type: string, expected a boolean")},
      {"set_wireguard_optional", R"({"config":{"dns":[],"mtu":"1420"}})",
       invalid("set_wireguard_optional", "config", "invalid type: string, expected i32")},
      {"set_wireguard_optional", R"({"Config":{"dns":[]}})", missing("set_wireguard_optional", "config")},
      {"update_wireguard_configuration", R"({"config":["k","4"]})",
       invalid("update_wireguard_configuration", "config",
               "invalid length 2, expected struct UpdateConfigPrivateKeyRequest with 3 elements")},
      {"update_wireguard_configuration", "[]", missing("update_wireguard_configuration", "config")},
      {"set_kill_switch", "{}", missing("set_kill_switch", "status")},
      {"set_kill_switch", R"({"status":"true"})", invalid("set_kill_switch", "status", "invalid type: string, expected a boolean")},
      {"set_kill_switch", R"({"status":null})", invalid("set_kill_switch", "status", "invalid type: null, expected a boolean")},
      {"set_auto_connect_startup", R"({"status":1})",
       invalid("set_auto_connect_startup", "status", "invalid type: integer `1`, expected a boolean")},
      {"set_account_secret", "{}", missing("set_account_secret", "account")},
      {"set_account_secret", R"({"account":{"username":"u"}})", invalid("set_account_secret", "account", "missing field `device_name`")},
      {"set_account_secret", R"({"account":"x"})",
       invalid("set_account_secret", "account", "invalid type: string, expected struct AccountInformation")},
      {"set_wireguard_secret", R"({"account":{}})", missing("set_wireguard_secret", "config")},
      {"set_wireguard_secret", R"({"config":[]})",
       invalid("set_wireguard_secret", "config", "invalid length 0, expected struct WireGuardDefaultConfig with 9 elements")},
      {"set_cleanup_secret", R"({"config":)" + kCleanup + "}", missing("set_cleanup_secret", "cleanup")},
      {"set_cleanup_secret", R"({"cleanup":{"remove_config":true}})",
       invalid("set_cleanup_secret", "cleanup", "missing field `tokens`")},
      {"set_cleanup_secret", R"({"cleanup":[true]})",
       invalid("set_cleanup_secret", "cleanup", "invalid length 1, expected struct PendingCleanup with 2 elements")},
      {"set_cleanup_secret", R"({"cleanup":{"remove_config":true,"tokens":["TOKEN-SECRET",5]}})",
       invalid("set_cleanup_secret", "cleanup", "invalid type: integer `5`, expected a string")},
      {"set_cleanup_secret", R"({"cleanup":"TOKEN-SECRET"})",
       invalid("set_cleanup_secret", "cleanup", "invalid type: string, expected struct PendingCleanup")},
      {"reveal_item_dir_macos", "{}", missing("reveal_item_dir_macos", "path")},
      {"reveal_item_dir_macos", R"({"path":["/tmp"]})", invalid("reveal_item_dir_macos", "path", "invalid type: sequence, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
  EXPECT_EQ(proxy_->accepted(), 0) << "a refused argument opened a daemon connection";
  EXPECT_FALSE(fs::exists(dir_ / "keychain")) << "a refused argument touched secure storage";
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(CommandTableTest, SecureStorageAndRevealAnswerOnTheCallingThread) {
  // Without the daemon endpoint: the synchronous commands work, the daemon commands are refused.
  EXPECT_EQ(call("get_account_secret"), R"(reject: "No matching entry found in secure storage")");
  EXPECT_EQ(call("set_account_secret", R"({"account":)" + kAccount + "}"), "resolve: true");
  EXPECT_EQ(call("get_account_secret", R"({"ignored":1})"), "resolve: " + kAccount);
  EXPECT_EQ(call("set_wireguard_secret", R"({"config":)" + kTunnel + "}"), "resolve: true");
  EXPECT_EQ(call("get_wireguard_secret"), "resolve: " + kTunnel);
  EXPECT_EQ(call("delete_wireguard_secret"), "resolve: true");
  EXPECT_EQ(call("get_wireguard_secret"), R"(reject: "No matching entry found in secure storage")");
  EXPECT_EQ(call("delete_account_secret"), "resolve: true");
  EXPECT_EQ(call("delete_account_secret"), R"(reject: "No matching entry found in secure storage")");
  // A record the reader refuses leaves the stored one untouched.
  EXPECT_EQ(call("set_account_secret", R"({"account":)" + kAccount + "}"), "resolve: true");
  EXPECT_NE(call("set_account_secret", R"({"account":{"ips":{"allocated":256}}})").find("reject"), std::string::npos);
  EXPECT_EQ(call("get_account_secret"), "resolve: " + kAccount);

  // The cleanup record, the tokens kept out of the log.
  testing::LogRecords records;
  EXPECT_EQ(call("get_cleanup_secret"), R"(reject: "No matching entry found in secure storage")");
  EXPECT_EQ(call("set_cleanup_secret", R"({"cleanup":)" + kCleanup + "}"), "resolve: true");
  EXPECT_EQ(call("get_cleanup_secret", R"({"cleanup":5})"), "resolve: " + kCleanup);
  EXPECT_EQ(call("set_cleanup_secret", R"({"cleanup":[false,[]]})"), "resolve: true");
  EXPECT_EQ(call("get_cleanup_secret"), R"(resolve: {"remove_config":false,"tokens":[]})");
  EXPECT_EQ(call("delete_cleanup_secret"), "resolve: true");
  EXPECT_EQ(call("delete_cleanup_secret"), R"(reject: "No matching entry found in secure storage")");
  EXPECT_EQ(call("get_account_secret"), "resolve: " + kAccount);
  EXPECT_EQ(records.lines(log::kTargetCleanupStore).size(), 13u);
  EXPECT_EQ(records.all_text().find("TOKEN"), std::string::npos) << records.all_text();

  EXPECT_EQ(call("reveal_item_dir_macos", R"({"path":"/no/such/KorvoVPN.log"})"), "resolve: null");
  EXPECT_EQ(revealed_, (std::vector<std::string>{"/no/such/KorvoVPN.log"}));

  // The command's own argument is read first, then the missing state refuses it.
  const std::pair<const char*, const char*> daemon_commands[] = {
      {"set_wireguard_configuration", R"({"config":{"endpoint":"e","addresses":[],"dns":[]}})"},
      {"set_wireguard_status", R"({"config":{"enabled":true}})"},
      {"get_wireguard_status", "{}"},
      {"get_wireguard_configuration", "{}"},
      {"set_wireguard_optional", R"({"config":{"dns":[]}})"},
      {"update_wireguard_configuration", R"({"config":["k","4","6"]})"},
      {"set_kill_switch", R"({"status":true})"},
      {"set_auto_connect_startup", R"({"status":false})"},
      {"get_initial_state", "{}"},
      {"remove_all_config", "{}"},
  };
  for (const auto& [name, args] : daemon_commands) {
    EXPECT_EQ(call(name, args),
              std::string(R"(reject: "managed state `state` of command `)") + name + "` is not available\"")
        << name;
  }
  EXPECT_EQ(call("set_kill_switch", "{}"), R"(reject: "invalid args `status` for command `set_kill_switch`: )"
                                           R"(command set_kill_switch missing required key status")");
  EXPECT_EQ(proxy_->accepted(), 0);
}

TEST_F(CommandTableTest, DaemonCommandsAnswerFromTasks) {
  manage_state();
  EXPECT_EQ(call("get_wireguard_status"), R"(resolve: {"status":false,"message":"getStatus"})");
  EXPECT_EQ(call("set_wireguard_status", R"({"config":[false]})"), R"(resolve: {"status":false,"message":"toggleVPN"})");
  EXPECT_EQ(call("set_wireguard_configuration", R"({"config":{"endpoint":"e","addresses":[],"dns":[]}})"),
            R"(reject: {"status":false,"message":"KeyPair is required"})");
  EXPECT_EQ(call("get_wireguard_configuration", R"({"config":5})"), R"(resolve: {"config":null})");
  EXPECT_EQ(call("set_wireguard_optional", R"({"config":{"dns":["10.0.0.1"]}})"),
            R"(resolve: {"status":false,"message":"setOptionalConfiguration"})");
  EXPECT_EQ(call("update_wireguard_configuration", R"({"config":{"private_key":"k","ipv4":"4","ipv6":"6"}})"),
            R"(resolve: {"status":false,"message":"updateConfigurationKeyIP"})");
  EXPECT_EQ(call("set_kill_switch", R"({"status":true})"), R"(resolve: {"status":false,"message":"setKillSwitch"})");
  EXPECT_EQ(call("set_auto_connect_startup", R"({"status":false})"),
            R"(resolve: {"status":false,"message":"setAutoConnectOnRestart"})");
  EXPECT_EQ(call("get_initial_state"), R"(resolve: {"kill_switch":false,"auto_restart":null})");
  EXPECT_EQ(call("remove_all_config"), R"(resolve: {"status":false,"message":"remove"})");
  EXPECT_EQ(proxy_->accepted(), 10);
  // Emitted before the answer, and only for replies.
  EXPECT_EQ(std::vector<std::string>(order_.begin(), order_.begin() + 5),
            (std::vector<std::string>{R"(wireguard-info {"status":false})", "answered get_wireguard_status",
                                      R"(wireguard-info {"status":false})", "answered set_wireguard_status",
                                      "answered set_wireguard_configuration"}));

  daemon_->stop();
  EXPECT_EQ(call("get_initial_state"), R"(reject: "transport error")");
  EXPECT_EQ(call("set_kill_switch", R"({"status":false})"), R"(reject: {"status":false,"message":"transport error"})");
}

}  // namespace
}  // namespace korvo::desktop
