#include "tunnel/persistence/config_persistence.h"

#include "common/text.h"
#include "logging/log.h"

namespace korvo::daemon {

namespace {

auto& log() {
  static const auto logger = logging::logger("korvovpn_service::tunnel::persistence");
  return *logger;
}

std::string describe(const OptionalConfig& c) {
  return "dns_count=" + std::to_string(c.dns.size()) + ", mtu=" + render_optional(c.mtu);
}

std::string describe(const TunnelState& s) {
  return std::string("kill_switch=") + (s.kill_switch_enabled ? "true" : "false") +
         ", auto_connect=" + (s.auto_connect_on_restart ? "true" : "false");
}

// Texts of one record kind's load path.
struct LoadTexts {
  const char* attempt;
  const char* not_found;
  const char* retrieve_failed;
  const char* not_utf8;
};

// Loads an item's text; none after the matching log line on any failure.
std::optional<std::string> load_text(MacOSKeychain& keychain, const char* account,
                                     const LoadTexts& texts) {
  log().debug("{}", texts.attempt);
  auto data = keychain.load(kKeychainService, account);
  if (!data) {
    if (data.error().find("No entry found") != std::string::npos) {
      log().info("{}", texts.not_found);
    } else {
      log().error("{}{}", texts.retrieve_failed, data.error());
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(*data)) {
    log().error("{}invalid utf-8 sequence", texts.not_utf8);
    return std::nullopt;
  }
  return std::move(*data);
}

}  // namespace

ConfigPersistence::ConfigPersistence(std::shared_ptr<MacOSKeychain> keychain)
    : keychain_(std::move(keychain)) {}

std::expected<void, std::string> ConfigPersistence::save_config(const ConfigurationData& config) {
  const std::string description = config.safe_description();
  log().debug("Attempting to save configuration to keychain: {}", description);
  auto json = to_json(config);
  if (!json) {
    // The writer's own text could quote the record; keep it out.
    const std::string text = "Failed to serialize config (internal error)";
    log().error("{}: serialization error occurred", text);
    return std::unexpected(text);
  }
  if (auto r = keychain_->save(kKeychainService, kConfigAccount, *json); !r) return r;
  log().info("Configuration saved to keychain successfully: {}", description);
  return {};
}

std::optional<ConfigurationData> ConfigPersistence::load_config() {
  auto text = load_text(*keychain_, kConfigAccount,
                        {"Attempting to load configuration from keychain",
                         "No saved configuration found in keychain",
                         "Failed to retrieve config from keychain: ",
                         "Failed to decode config data as UTF-8: "});
  if (!text) return std::nullopt;
  auto config = configuration_from_json(*text);
  if (!config) {
    log().error("Failed to deserialize config from keychain (corrupted data)");
    return std::nullopt;
  }
  log().info("Configuration loaded from keychain successfully: {}", config->safe_description());
  return std::move(*config);
}

std::expected<void, std::string> ConfigPersistence::delete_config() {
  log().debug("Attempting to delete configuration from keychain");
  if (auto r = keychain_->remove(kKeychainService, kConfigAccount); !r) return r;
  log().info("Configuration deleted from keychain successfully");
  return {};
}

std::expected<void, std::string> ConfigPersistence::save_optional_config(
    const OptionalConfig& config) {
  log().debug("Attempting to save optional configuration to keychain: {}", describe(config));
  auto json = to_json(config);
  if (!json) {
    const std::string text = "Failed to serialize optional config: " + json.error();
    log().error("{}", text);
    return std::unexpected(text);
  }
  if (auto r = keychain_->save(kKeychainService, kOptionalConfigAccount, *json); !r) return r;
  log().info("Optional configuration saved to keychain successfully: {}", describe(config));
  return {};
}

std::optional<OptionalConfig> ConfigPersistence::load_optional_config() {
  auto text = load_text(*keychain_, kOptionalConfigAccount,
                        {"Attempting to load optional configuration from keychain",
                         "No saved optional configuration found in keychain",
                         "Failed to retrieve optional config from keychain: ",
                         "Failed to decode optional config data as UTF-8: "});
  if (!text) return std::nullopt;
  auto config = optional_config_from_json(*text);
  if (!config) {
    log().error("Failed to deserialize optional config: {}", config.error());
    return std::nullopt;
  }
  log().info("Optional configuration loaded from keychain successfully: {}", describe(*config));
  return std::move(*config);
}

std::expected<void, std::string> ConfigPersistence::save_state(const TunnelState& state) {
  log().debug("Attempting to save tunnel state to keychain: {}", describe(state));
  auto json = to_json(state);
  if (!json) {
    const std::string text = "Failed to serialize state: " + json.error();
    log().error("{}", text);
    return std::unexpected(text);
  }
  if (auto r = keychain_->save(kKeychainService, kStateAccount, *json); !r) return r;
  log().info("Tunnel state saved to keychain successfully: {}", describe(state));
  return {};
}

std::optional<TunnelState> ConfigPersistence::load_state() {
  auto text = load_text(*keychain_, kStateAccount,
                        {"Attempting to load tunnel state from keychain",
                         "No saved state found in keychain",
                         "Failed to retrieve state from keychain: ",
                         "Failed to decode state data as UTF-8: "});
  if (!text) return std::nullopt;
  auto state = tunnel_state_from_json(*text);
  if (!state) {
    log().error("Failed to deserialize state: {}", state.error());
    return std::nullopt;
  }
  log().info("Tunnel state loaded from keychain successfully: {}", describe(*state));
  return std::move(*state);
}

ConfigPersistence::Loaded ConfigPersistence::load_all() {
  log().info("Loading all persisted data from keychain");
  Loaded loaded;
  loaded.config = load_config();
  if (auto optional = load_optional_config()) {
    loaded.optional_config = std::move(*optional);
  } else {
    log().debug("Using default optional configuration");
  }
  if (auto state = load_state()) {
    loaded.state = *state;
  } else {
    log().debug("Using default tunnel state");
  }
  log().info("Persisted data load complete: config_present={}", loaded.config ? "true" : "false");
  return loaded;
}

}  // namespace korvo::daemon
