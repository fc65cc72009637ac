#include "desktop/secure_storage.h"

#include "common/text.h"
#include "desktop/log.h"

namespace korvo::desktop {
namespace {

// The texts of one part of the store; the three parts differ only in these.
struct Part {
  std::string_view target;
  const char* account;
  const char* open_trace;
  const char* prefix;  // "account", "wireguard" or "cleanup" in the log prefixes
  const char* set_done;
  const char* get_done;
};

constexpr Part kAccount{log::kTargetAccountStore, kAccountEntry, "Opening account keychain entry", "account",
                        "Done with set_account_secret", "Finished get_account_secret"};
constexpr Part kWireguard{log::kTargetWireguardStore, kWireguardEntry, "Opening wiregaurd keychain entry",
                          "wireguard", "Done with set_wireguard_secret", "Finished get_wireguard_secret"};
constexpr Part kCleanup{log::kTargetCleanupStore, kCleanupEntry, "Opening cleanup keychain entry", "cleanup",
                        "Done with set_cleanup_secret", "Finished get_cleanup_secret"};

std::expected<KeychainEntry, std::string> open_entry(const Part& part) {
  // Making an entry touches nothing, so with these fixed names it cannot fail.
  log::logger(part.target)->trace("{}", part.open_trace);
  return KeychainEntry{kSecureService, part.account};
}

std::expected<bool, std::string> set_text(platform::SecretStore& store, const Part& part, const std::string& text) {
  auto entry = open_entry(part);
  if (!entry) return std::unexpected(entry.error());
  auto log = log::logger(part.target);
  auto found = store.find(entry->service, entry->account);
  std::expected<void, platform::SecStatus> stored;
  if (found) {
    stored = store.modify(entry->service, entry->account, text);
  } else if (found.error().code == platform::sec_status::kItemNotFound) {
    stored = store.add(entry->service, entry->account, text);
  } else {
    stored = std::unexpected(found.error());
  }
  if (!stored) {
    const std::string message = secure_storage_error_text(stored.error());
    log->warn("keychain_set_{}_password: {}", part.prefix, message);
    return std::unexpected(message);
  }
  log->trace("{}", part.set_done);
  return true;
}

template <typename Record, typename Parse>
std::expected<Record, std::string> get_record(platform::SecretStore& store, const Part& part, Parse parse) {
  auto entry = open_entry(part);
  if (!entry) return std::unexpected(entry.error());
  auto log = log::logger(part.target);
  auto found = store.find(entry->service, entry->account);
  std::string failure;
  if (!found) {
    failure = secure_storage_error_text(found.error());
  } else if (!is_valid_utf8(*found)) {
    failure = "Data is not UTF-8 encoded";
  }
  if (!failure.empty()) {
    log->warn("keychain_get_{}_password: {}", part.prefix, failure);
    return std::unexpected(failure);
  }
  // The reader's own message may quote the stored text; it is dropped.
  auto record = parse(*found);
  if (!record) {
    log->error("keychain_{}_json: Deserialization failed", part.prefix);
    return std::unexpected(std::string("Deserialization failed"));
  }
  log->trace("{}", part.get_done);
  return std::move(*record);
}

std::expected<bool, std::string> delete_item(platform::SecretStore& store, const Part& part) {
  auto entry = open_entry(part);
  if (!entry) return std::unexpected(entry.error());
  auto removed = store.remove(entry->service, entry->account);
  if (!removed) {
    const std::string message = secure_storage_error_text(removed.error());
    log::logger(part.target)->error("keychain_delete_{}_credential: {}", part.prefix, message);
    return std::unexpected(message);
  }
  return true;
}

}  // namespace

std::filesystem::path secure_storage_root(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "keychain";
}

std::string secure_storage_error_text(const platform::SecStatus& status) {
  if (status.code == platform::sec_status::kItemNotFound) return "No matching entry found in secure storage";
  return platform::keychain_failure_text(status);
}

std::expected<KeychainEntry, std::string> SecureStorage::open_account_entry() { return open_entry(kAccount); }
std::expected<KeychainEntry, std::string> SecureStorage::open_wireguard_entry() { return open_entry(kWireguard); }
std::expected<KeychainEntry, std::string> SecureStorage::open_cleanup_entry() { return open_entry(kCleanup); }

std::expected<bool, std::string> SecureStorage::set_account_secret(const AccountInformation& account) {
  return set_text(*store_, kAccount, write_json(account));
}

std::expected<AccountInformation, std::string> SecureStorage::get_account_secret() {
  return get_record<AccountInformation>(*store_, kAccount, parse_account);
}

std::expected<bool, std::string> SecureStorage::delete_account_secret() { return delete_item(*store_, kAccount); }

std::expected<bool, std::string> SecureStorage::set_wireguard_secret(const WireGuardDefaultConfig& config) {
  return set_text(*store_, kWireguard, write_json(config));
}

std::expected<WireGuardDefaultConfig, std::string> SecureStorage::get_wireguard_secret() {
  return get_record<WireGuardDefaultConfig>(*store_, kWireguard, parse_wireguard_config);
}

std::expected<bool, std::string> SecureStorage::delete_wireguard_secret() {
  return delete_item(*store_, kWireguard);
}

std::expected<bool, std::string> SecureStorage::set_cleanup_secret(const PendingCleanup& cleanup) {
  return set_text(*store_, kCleanup, write_json(cleanup));
}

std::expected<PendingCleanup, std::string> SecureStorage::get_cleanup_secret() {
  return get_record<PendingCleanup>(*store_, kCleanup, parse_pending_cleanup);
}

std::expected<bool, std::string> SecureStorage::delete_cleanup_secret() { return delete_item(*store_, kCleanup); }

}  // namespace korvo::desktop
