#pragma once
// The manager's records in the keychain: one compact JSON item each.

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "tunnel/persistence/macos_keychain.h"
#include "tunnel/records.h"

namespace korvo::daemon {

inline constexpr const char* kKeychainService = "com.Quellmark.KorvoVPN";
inline constexpr const char* kConfigAccount = "tunnel_configuration";
inline constexpr const char* kOptionalConfigAccount = "optional_configuration";
inline constexpr const char* kStateAccount = "tunnel_state";

class ConfigPersistence {
 public:
  explicit ConfigPersistence(std::shared_ptr<MacOSKeychain> keychain);

  std::expected<void, std::string> save_config(const ConfigurationData& config);
  std::optional<ConfigurationData> load_config();
  std::expected<void, std::string> delete_config();
  std::expected<void, std::string> save_optional_config(const OptionalConfig& config);
  std::optional<OptionalConfig> load_optional_config();
  std::expected<void, std::string> save_state(const TunnelState& state);
  std::optional<TunnelState> load_state();

  struct Loaded {
    std::optional<ConfigurationData> config;
    OptionalConfig optional_config;
    TunnelState state;
  };
  Loaded load_all();

 private:
  std::shared_ptr<MacOSKeychain> keychain_;
};

}  // namespace korvo::daemon
