#pragma once
// Secure storage of the account, tunnel and pending-cleanup records: one keychain item each
// (service "Korvo"), holding the record's compact JSON text. Every operation opens its entry
// afresh and makes one store call; failures are logged once and returned as text.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/secure_records.h"
#include "platform/secret_store.h"

namespace korvo::desktop {

inline constexpr const char* kSecureService = "Korvo";
inline constexpr const char* kAccountEntry = "AccountInfo";
inline constexpr const char* kWireguardEntry = "WireGuardDefault";
inline constexpr const char* kCleanupEntry = "PendingCleanup";

// Where the file-backed store keeps the items, inside the user's data folder.
std::filesystem::path secure_storage_root(const std::filesystem::path& app_data_dir);

// The text of a store failure as the page sees it.
std::string secure_storage_error_text(const platform::SecStatus& status);

// Names one item; making it does not touch the store.
struct KeychainEntry {
  std::string service;
  std::string account;
};

class SecureStorage {
 public:
  explicit SecureStorage(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

  std::expected<KeychainEntry, std::string> open_account_entry();
  std::expected<KeychainEntry, std::string> open_wireguard_entry();
  std::expected<KeychainEntry, std::string> open_cleanup_entry();

  std::expected<bool, std::string> set_account_secret(const AccountInformation& account);
  std::expected<AccountInformation, std::string> get_account_secret();
  std::expected<bool, std::string> delete_account_secret();

  std::expected<bool, std::string> set_wireguard_secret(const WireGuardDefaultConfig& config);
  std::expected<WireGuardDefaultConfig, std::string> get_wireguard_secret();
  std::expected<bool, std::string> delete_wireguard_secret();

  std::expected<bool, std::string> set_cleanup_secret(const PendingCleanup& cleanup);
  std::expected<PendingCleanup, std::string> get_cleanup_secret();
  std::expected<bool, std::string> delete_cleanup_secret();

 private:
  std::shared_ptr<platform::SecretStore> store_;
};

}  // namespace korvo::desktop
