#include "desktop/secure_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/test_files.h"
#include "desktop/log.h"
#include "support/log_records.h"

namespace korvo::desktop {
namespace {

namespace fs = std::filesystem;
using platform::SecStatus;
namespace sec = platform::sec_status;

TEST(SecureStorageErrors, StatusMapping) {
  struct Case {
    SecStatus status;
    std::string text;
  } cases[] = {
      {{sec::kItemNotFound, "The specified item could not be found in the keychain."},
       "No matching entry found in secure storage"},
      {{sec::kNotAvailable, "No keychain is available."}, "Couldn't access platform secure storage: No keychain is available."},
      {{sec::kReadOnly, "ro"}, "Couldn't access platform secure storage: ro"},
      {{sec::kNoSuchKeychain, "gone"}, "Couldn't access platform secure storage: gone"},
      {{sec::kInvalidKeychain, "bad"}, "Couldn't access platform secure storage: bad"},
      {{sec::kIo, "I/O error."}, "Platform secure storage failure: I/O error."},
      {{sec::kDuplicateItem, "dup"}, "Platform secure storage failure: dup"},
      {{sec::kAuthFailed, ""}, "Platform secure storage failure: error code -25293"},
      {{-67000, ""}, "Platform secure storage failure: error code -67000"},
      {{sec::kNotAvailable, ""}, "Couldn't access platform secure storage: error code -25291"},
  };
  for (const auto& c : cases) EXPECT_EQ(secure_storage_error_text(c.status), c.text) << c.status.code;
}

const std::string kAccountJson =
    R"({"username":"u","id":null,"device_name":"Mac","bearer_token":"BEARER-SECRET","account_created_at":1,)"
    R"("account_expires_at":2,"ips":{"allocated":3,"available":2},"is_active":true})";
const std::string kTunnelJson =
    R"({"id":"d1","ipv4_address":"10.64.0.2","ipv4_netmask":32,"ipv6_address":"fd00::2","ipv6_netmask":128,)"
    R"("endpoint_port":51820,"dns":["a","b","c"],"keys":{"public_key":"P","private_key":"PRIVATE-SECRET"},)"
    R"("selected_location":null})";
const std::string kCleanupJson = R"({"remove_config":true,"tokens":["TOKEN-SECRET-1","TOKEN-SECRET-2"]})";

class SecureStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("korvo-secure-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    storage_.emplace(std::make_shared<platform::FileSecretStore>(secure_storage_root(data_).string()));
  }
  void TearDown() override { fs::remove_all(data_); }

  fs::path item(const char* account) const { return secure_storage_root(data_) / "Korvo" / account; }

  fs::path data_;
  std::optional<SecureStorage> storage_;
  testing::LogRecords records_;
};

TEST_F(SecureStorageTest, AccountLifecycleWithItsLogLines) {
  const auto account = *parse_account(kAccountJson);
  auto first = storage_->get_account_secret();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "No matching entry found in secure storage");
  auto nothing = storage_->delete_account_secret();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "No matching entry found in secure storage");

  ASSERT_EQ(storage_->set_account_secret(account), true);
  EXPECT_EQ(test::read_text(item("AccountInfo")), kAccountJson);
  auto second = account;
  second.username = "v";
  second.bearer_token.reset();
  ASSERT_EQ(storage_->set_account_secret(second), true);
  auto got = storage_->get_account_secret();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, second);
  EXPECT_EQ(storage_->delete_account_secret(), true);
  EXPECT_FALSE(fs::exists(item("AccountInfo")));
  // A set after a delete creates the item again.
  EXPECT_EQ(storage_->set_account_secret(account), true);
  EXPECT_EQ(storage_->get_account_secret(), account);

  EXPECT_EQ(records_.lines(log::kTargetAccountStore),
            (std::vector<std::string>{
                "TRACE Opening account keychain entry",
                "WARN keychain_get_account_password: No matching entry found in secure storage",
                "TRACE Opening account keychain entry",
                "ERROR keychain_delete_account_credential: No matching entry found in secure storage",
                "TRACE Opening account keychain entry", "TRACE Done with set_account_secret",
                "TRACE Opening account keychain entry", "TRACE Done with set_account_secret",
                "TRACE Opening account keychain entry", "TRACE Finished get_account_secret",
                "TRACE Opening account keychain entry",
                "TRACE Opening account keychain entry", "TRACE Done with set_account_secret",
                "TRACE Opening account keychain entry", "TRACE Finished get_account_secret"}));
  EXPECT_TRUE(records_.lines(log::kTargetWireguardStore).empty());
}

TEST_F(SecureStorageTest, TunnelHalfHasItsOwnItemAndTexts) {
  const auto config = *parse_wireguard_config(kTunnelJson);
  ASSERT_EQ(storage_->set_wireguard_secret(config), true);
  EXPECT_EQ(test::read_text(item("WireGuardDefault")), kTunnelJson);
  EXPECT_FALSE(fs::exists(item("AccountInfo")));
  EXPECT_EQ(storage_->get_wireguard_secret(), config);
  EXPECT_EQ(storage_->delete_wireguard_secret(), true);
  auto gone = storage_->delete_wireguard_secret();
  ASSERT_FALSE(gone);
  EXPECT_EQ(records_.lines(log::kTargetWireguardStore),
            (std::vector<std::string>{
                "TRACE Opening wiregaurd keychain entry", "TRACE Done with set_wireguard_secret",
                "TRACE Opening wiregaurd keychain entry", "TRACE Finished get_wireguard_secret",
                "TRACE Opening wiregaurd keychain entry", "TRACE Opening wiregaurd keychain entry",
                "ERROR keychain_delete_wireguard_credential: No matching entry found in secure storage"}));
  // The item's folder is private.
  struct stat st {};
  ASSERT_EQ(::stat(secure_storage_root(data_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SecureStorageTest, CleanupRecordHasItsOwnItemAndTexts) {
  const std::string not_found = "No matching entry found in secure storage";
  EXPECT_EQ(storage_->get_cleanup_secret().error(), not_found);
  EXPECT_EQ(storage_->delete_cleanup_secret(), std::unexpected(not_found));

  ASSERT_EQ(storage_->set_cleanup_secret(*parse_pending_cleanup(kCleanupJson)), true);
  EXPECT_EQ(test::read_text(item("PendingCleanup")), kCleanupJson);
  const PendingCleanup settled{false, {}};
  ASSERT_EQ(storage_->set_cleanup_secret(settled), true);
  EXPECT_EQ(test::read_text(item("PendingCleanup")), R"({"remove_config":false,"tokens":[]})");
  EXPECT_EQ(storage_->get_cleanup_secret(), settled);
  test::write_text(item("PendingCleanup"), R"({"remove_config":true,"tokens":["TOKEN-SECRET",]})");
  EXPECT_EQ(storage_->get_cleanup_secret().error(), "Deserialization failed");
  EXPECT_EQ(storage_->delete_cleanup_secret(), true);
  EXPECT_FALSE(fs::exists(item("PendingCleanup")));
  EXPECT_FALSE(fs::exists(item("AccountInfo")) || fs::exists(item("WireGuardDefault")));

  EXPECT_EQ(records_.lines(log::kTargetCleanupStore),
            (std::vector<std::string>{
                "TRACE Opening cleanup keychain entry",
                "WARN keychain_get_cleanup_password: " + not_found,
                "TRACE Opening cleanup keychain entry",
                "ERROR keychain_delete_cleanup_credential: " + not_found,
                "TRACE Opening cleanup keychain entry", "TRACE Done with set_cleanup_secret",
                "TRACE Opening cleanup keychain entry", "TRACE Done with set_cleanup_secret",
                "TRACE Opening cleanup keychain entry", "TRACE Finished get_cleanup_secret",
                "TRACE Opening cleanup keychain entry", "ERROR keychain_cleanup_json: Deserialization failed",
                "TRACE Opening cleanup keychain entry"}));
  EXPECT_TRUE(records_.lines(log::kTargetAccountStore).empty());
  EXPECT_TRUE(records_.lines(log::kTargetWireguardStore).empty());
  EXPECT_EQ(storage_->open_cleanup_entry()->account, "PendingCleanup");
  EXPECT_EQ(storage_->open_cleanup_entry()->service, "Korvo");
}

TEST_F(SecureStorageTest, StoredTextThatIsNotARecord) {
  const auto write_item = [&](const char* account, const std::string& text) {
    fs::create_directories(item(account).parent_path());
    fs::permissions(secure_storage_root(data_), fs::perms::owner_all);
    fs::permissions(item(account).parent_path(), fs::perms::owner_all);
    test::write_text(item(account), text);
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {kTunnelJson, ""},
      {R"({"extra":1,)" + kTunnelJson.substr(1), ""},
      {"{\"id\":", "Deserialization failed"},
      {kTunnelJson + "{}", "Deserialization failed"},
      {R"({"id":"d1","ipv4_address":"a","ipv4_netmask":300})", "Deserialization failed"},
      {std::string("\xff\xfe"), "Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    records_.clear();
    write_item("WireGuardDefault", c.text);
    auto got = storage_->get_wireguard_secret();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error);
    const auto lines = records_.lines(log::kTargetWireguardStore);
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[1], c.error == "Deserialization failed" ? "ERROR keychain_wireguard_json: Deserialization failed"
                                                           : "WARN keychain_get_wireguard_password: " + c.error);
    // The item stays until a set or a delete.
    EXPECT_EQ(test::read_text(item("WireGuardDefault")), c.text);
  }
}

// A store whose every call fails with one status.
class FailingStore final : public platform::SecretStore {
 public:
  explicit FailingStore(SecStatus status) : status_(std::move(status)) {}
  std::expected<std::string, SecStatus> find(const std::string&, const std::string&) override {
    return std::unexpected(status_);
  }
  std::expected<void, SecStatus> modify(const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(status_);
  }
  std::expected<void, SecStatus> add(const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(status_);
  }
  std::expected<void, SecStatus> remove(const std::string&, const std::string&) override {
    return std::unexpected(status_);
  }

 private:
  SecStatus status_;
};

TEST(SecureStorageFailures, EachOperationLogsOnceAtItsLevel) {
  testing::LogRecords records;
  SecureStorage storage(std::make_shared<FailingStore>(SecStatus{sec::kNotAvailable, "locked"}));
  const std::string text = "Couldn't access platform secure storage: locked";
  EXPECT_EQ(storage.set_account_secret(*parse_account(kAccountJson)), std::unexpected(text));
  EXPECT_EQ(storage.get_account_secret().error(), text);
  EXPECT_EQ(storage.delete_account_secret(), std::unexpected(text));
  EXPECT_EQ(storage.set_wireguard_secret(*parse_wireguard_config(kTunnelJson)), std::unexpected(text));
  EXPECT_EQ(storage.get_wireguard_secret().error(), text);
  EXPECT_EQ(storage.delete_wireguard_secret(), std::unexpected(text));
  EXPECT_EQ(storage.set_cleanup_secret(*parse_pending_cleanup(kCleanupJson)), std::unexpected(text));
  EXPECT_EQ(storage.get_cleanup_secret().error(), text);
  EXPECT_EQ(storage.delete_cleanup_secret(), std::unexpected(text));
  const struct {
    std::string_view target;
    std::string open, prefix;
  } parts[] = {
      {log::kTargetAccountStore, "Opening account keychain entry", "account"},
      {log::kTargetWireguardStore, "Opening wiregaurd keychain entry", "wireguard"},
      {log::kTargetCleanupStore, "Opening cleanup keychain entry", "cleanup"},
  };
  for (const auto& p : parts) {
    EXPECT_EQ(records.lines(p.target),
              (std::vector<std::string>{"TRACE " + p.open, "WARN keychain_set_" + p.prefix + "_password: " + text,
                                        "TRACE " + p.open, "WARN keychain_get_" + p.prefix + "_password: " + text,
                                        "TRACE " + p.open,
                                        "ERROR keychain_delete_" + p.prefix + "_credential: " + text}))
        << p.target;
  }
}

TEST_F(SecureStorageTest, NoSecretReachesTheLog) {
  ASSERT_EQ(storage_->set_account_secret(*parse_account(kAccountJson)), true);
  ASSERT_TRUE(storage_->get_account_secret());
  ASSERT_EQ(storage_->set_wireguard_secret(*parse_wireguard_config(kTunnelJson)), true);
  ASSERT_TRUE(storage_->get_wireguard_secret());
  fs::permissions(item("WireGuardDefault"), fs::perms::owner_read | fs::perms::owner_write);
  test::write_text(item("WireGuardDefault"), R"({"keys":{"public_key":"P","private_key":"PRIVATE-SECRET"},"x":)");
  ASSERT_FALSE(storage_->get_wireguard_secret());
  ASSERT_EQ(storage_->set_cleanup_secret(*parse_pending_cleanup(kCleanupJson)), true);
  ASSERT_TRUE(storage_->get_cleanup_secret());
  test::write_text(item("PendingCleanup"), R"({"tokens":["TOKEN-SECRET"],"remove_config":"TOKEN-SECRET"})");
  auto refused = storage_->get_cleanup_secret();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("SECRET"), std::string::npos);
  ASSERT_EQ(storage_->delete_cleanup_secret(), true);
  const std::string all = records_.all_text();
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

}  // namespace
}  // namespace korvo::desktop
