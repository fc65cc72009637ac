#include "tunnel/persistence/macos_keychain.h"

#include "common/text.h"
#include "logging/log.h"

namespace korvo::daemon {

namespace {

const std::string kTarget = "korvovpn_service::tunnel::persistence::macos_keychain";

auto& log() {
  static const auto logger = logging::logger(kTarget);
  return *logger;
}

bool counts_as_not_found(const SecStatus& status, const std::string& text) {
  return status.code == sec_status::kItemNotFound ||
         text.find("No such entry") != std::string::npos ||
         text.find("not found") != std::string::npos;
}

std::expected<void, std::string> check_handle(const std::string& service,
                                              const std::string& account) {
  if (service.empty() || account.empty()) {
    std::string text = "Failed to create keychain entry: " +
                       keychain_failure_text(SecStatus{sec_status::kParam,
                                                       sec_status_message(sec_status::kParam)});
    log().error("{}", text);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

MacOSKeychain::MacOSKeychain(KeychainOptions options) : options_(std::move(options)) {}

void MacOSKeychain::ensure_default_keychain() {
  if (options_.effective_uid != 0 || initialized_.load()) return;
  log().debug("Running as root - setting system keychain as default");
  auto result = options_.runner->run(options_.security_tool,
                                     {"default-keychain", "-s", options_.system_keychain});
  if (!result) {
    log().warn("Failed to run security command: {}", result.error().message());
    return;
  }
  if (!result->success()) {
    log().warn("Failed to set default keychain: {}", result->stderr_text());
    return;
  }
  log().info("System keychain set as default");
  initialized_.store(true);
}

std::expected<void, std::string> MacOSKeychain::save(const std::string& service,
                                                     const std::string& account,
                                                     const std::string& data) {
  ensure_default_keychain();
  if (options_.effective_uid == 0) {
    log().info("Saving to system keychain (running as root)");
  } else {
    log().debug("Saving to user keychain");
  }
  log().debug("service={}, account={}", service, account);
  if (auto h = check_handle(service, account); !h) return h;
  if (!is_valid_utf8(data)) {
    return std::unexpected(std::string("Invalid UTF-8: invalid utf-8 sequence"));
  }
  auto found = options_.store->find(service, account);
  auto result = found ? options_.store->modify(service, account, data)
                      : options_.store->add(service, account, data);
  if (!result) {
    std::string text = "Failed to save to keychain: " + keychain_failure_text(result.error());
    log().error("{}", text);
    return std::unexpected(text);
  }
  log().debug("Successfully saved to keychain");
  return {};
}

std::expected<std::string, std::string> MacOSKeychain::load(const std::string& service,
                                                            const std::string& account) {
  ensure_default_keychain();
  if (options_.effective_uid == 0) {
    log().info("Loading from system keychain (running as root)");
  } else {
    log().debug("Loading from user keychain");
  }
  log().debug("service={}, account={}", service, account);
  if (auto h = check_handle(service, account); !h) return std::unexpected(h.error());
  auto found = options_.store->find(service, account);
  if (!found) {
    const std::string text = keychain_failure_text(found.error());
    if (counts_as_not_found(found.error(), text)) {
      return std::unexpected(std::string("No entry found in keychain"));
    }
    log().error("Failed to load from keychain: {}", text);
    return std::unexpected(text);
  }
  if (!is_valid_utf8(*found)) {
    const std::string text = "Data is not UTF-8 encoded";
    log().error("Failed to load from keychain: {}", text);
    return std::unexpected(text);
  }
  log().debug("Successfully loaded {} bytes from keychain", found->size());
  return std::move(*found);
}

std::expected<void, std::string> MacOSKeychain::remove(const std::string& service,
                                                       const std::string& account) {
  ensure_default_keychain();
  log().debug("Deleting from keychain: service={}, account={}", service, account);
  if (auto h = check_handle(service, account); !h) return h;
  auto removed = options_.store->remove(service, account);
  if (!removed) {
    const std::string text = keychain_failure_text(removed.error());
    if (counts_as_not_found(removed.error(), text)) {
      log().debug("Item not found in keychain (already deleted or never existed)");
      return {};
    }
    log().error("Failed to delete from keychain: {}", text);
    return std::unexpected(text);
  }
  log().debug("Successfully deleted from keychain");
  return {};
}

}  // namespace korvo::daemon
