#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "log_capture.h"
#include "tunnel/persistence/config_persistence.h"

namespace korvo::daemon {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// A `security` stand-in: records calls and answers as scripted.
class ScriptedRunner : public ProcessRunner {
 public:
  std::expected<ProcessOutput, SpawnError> run(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions&) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (spawn_fails) return std::unexpected(SpawnError{2});
    ProcessOutput out;
    out.exit_code = exit_code;
    out.stderr_bytes = stderr_text;
    return out;
  }
  std::vector<std::string> calls;
  bool spawn_fails = false;
  int exit_code = 0;
  std::string stderr_text;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvo-keychain-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  explicit Fixture(uid_t uid = 0) {
    runner = std::make_shared<ScriptedRunner>();
    store = std::make_shared<FileSecretStore>(dir.path() + "/keychain");
    keychain = std::make_shared<MacOSKeychain>(KeychainOptions{
        store, runner, "/usr/bin/security", "/Library/Keychains/System.keychain", uid});
    persistence = std::make_unique<ConfigPersistence>(keychain);
  }
  TempDir dir;
  std::shared_ptr<ScriptedRunner> runner;
  std::shared_ptr<FileSecretStore> store;
  std::shared_ptr<MacOSKeychain> keychain;
  std::unique_ptr<ConfigPersistence> persistence;
};

TEST(Persistence, EmptyStoreLoadsDefaults) {
  Fixture f;
  LogCapture log;
  auto loaded = f.persistence->load_all();
  EXPECT_FALSE(loaded.config);
  EXPECT_EQ(loaded.optional_config, OptionalConfig{});
  EXPECT_EQ(loaded.state, TunnelState{});
  EXPECT_EQ(f.runner->calls,
            std::vector<std::string>{
                "/usr/bin/security default-keychain -s /Library/Keychains/System.keychain"});
  const std::string t = log.text();
  EXPECT_NE(t.find("info korvovpn_service::tunnel::persistence No saved configuration found in keychain"), std::string::npos);
  EXPECT_NE(t.find("info korvovpn_service::tunnel::persistence No saved optional configuration found in keychain"), std::string::npos);
  EXPECT_NE(t.find("info korvovpn_service::tunnel::persistence No saved state found in keychain"), std::string::npos);
  EXPECT_NE(t.find("debug korvovpn_service::tunnel::persistence Using default optional configuration"), std::string::npos);
  EXPECT_NE(t.find("info korvovpn_service::tunnel::persistence Persisted data load complete: config_present=false"), std::string::npos);
  EXPECT_EQ(t.find("error"), std::string::npos) << t;
}

TEST(Persistence, SaveReplacesAndFilesArePrivate) {
  Fixture f;
  ConfigurationData c{"vpn.example:51820", {"10.64.0.2/32"}, "PUB", "PRIVATEKEYTEXT", {}, "A", "B"};
  ASSERT_TRUE(f.persistence->save_config(c));
  c.location_name = "Second";
  LogCapture log;
  ASSERT_TRUE(f.persistence->save_config(c));
  EXPECT_EQ(f.persistence->load_config()->location_name, "Second");
  EXPECT_EQ(log.text().find("PRIVATEKEYTEXT"), std::string::npos);

  const std::string dir = f.dir.path() + "/keychain/com.Quellmark.KorvoVPN";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/tunnel_configuration").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

  // The security command ran once and is not repeated after success.
  EXPECT_EQ(f.runner->calls.size(), 1u);
}

TEST(Persistence, SecurityFailureRetriesAndLogsStderr) {
  Fixture f;
  f.runner->exit_code = 1;
  f.runner->stderr_text = "security: bad \xff";
  LogCapture log;
  ASSERT_TRUE(f.persistence->save_state(TunnelState{std::nullopt, true, true, true}));
  f.persistence->load_state();
  EXPECT_EQ(f.runner->calls.size(), 2u);
  EXPECT_NE(log.text().find("warning korvovpn_service::tunnel::persistence::macos_keychain Failed to set default keychain: security: bad \xef\xbf\xbd"), std::string::npos) << log.text();
}

TEST(Persistence, NonRootNeverRunsSecurity) {
  Fixture f(1000);
  LogCapture log;
  f.persistence->save_state(TunnelState{});
  f.persistence->load_state();
  EXPECT_TRUE(f.runner->calls.empty());
  EXPECT_NE(log.text().find("debug korvovpn_service::tunnel::persistence::macos_keychain Saving to user keychain"), std::string::npos);
  EXPECT_NE(log.text().find("debug korvovpn_service::tunnel::persistence::macos_keychain Loading from user keychain"), std::string::npos);
}

TEST(Persistence, CorruptItemsFallBackWithoutLeakingData) {
  Fixture f;
  ASSERT_TRUE(f.store->add(kKeychainService, kStateAccount, R"({"kill_switch_enabled":true})"));
  ASSERT_TRUE(f.store->add(kKeychainService, kConfigAccount, R"({"private_key":"LEAKME")"));
  LogCapture log;
  auto loaded = f.persistence->load_all();
  EXPECT_FALSE(loaded.config);
  EXPECT_EQ(loaded.state, TunnelState{});
  const std::string t = log.text();
  EXPECT_NE(t.find("error korvovpn_service::tunnel::persistence Failed to deserialize state: missing field `auto_connect_on_restart`"), std::string::npos) << t;
  EXPECT_NE(t.find("error korvovpn_service::tunnel::persistence Failed to deserialize config from keychain (corrupted data)\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("LEAKME"), std::string::npos);
}

TEST(Persistence, DeleteMissingSucceeds) {
  Fixture f;
  LogCapture log;
  ASSERT_TRUE(f.persistence->delete_config());
  EXPECT_NE(log.text().find("debug korvovpn_service::tunnel::persistence::macos_keychain Item not found in keychain (already deleted or never existed)\ninfo korvovpn_service::tunnel::persistence Configuration deleted from keychain successfully"), std::string::npos) << log.text();
}

TEST(Persistence, UnsafeStoreFolderIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.persistence->save_state(TunnelState{}));
  chmod((f.dir.path() + "/keychain").c_str(), 0777);
  auto r = f.persistence->save_state(TunnelState{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to save to keychain: Couldn't access platform secure storage: "))
      << r.error();
  EXPECT_FALSE(f.persistence->load_state());
}

TEST(Persistence, FailureTexts) {
  EXPECT_EQ(keychain_failure_text(SecStatus{-25291, "No keychain."}),
            "Couldn't access platform secure storage: No keychain.");
  EXPECT_EQ(keychain_failure_text(SecStatus{-9999, ""}),
            "Platform secure storage failure: error code -9999");
}

}  // namespace
}  // namespace korvo::daemon
