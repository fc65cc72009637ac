#pragma once
// The account, tunnel and pending-cleanup records that the page keeps in secure storage. The back
// end never looks inside them: it reads them strictly, writes them compactly and passes them on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"

namespace korvo::desktop {

struct IpsSlice {
  std::uint8_t allocated = 0;
  std::uint8_t available = 0;
  friend bool operator==(const IpsSlice&, const IpsSlice&) = default;
};

struct AccountInformation {
  std::string username;
  std::optional<std::string> id;
  std::string device_name;
  std::optional<std::string> bearer_token;  // secret: never logged
  std::uint32_t account_created_at = 0;
  std::uint32_t account_expires_at = 0;
  IpsSlice ips;
  bool is_active = false;
  friend bool operator==(const AccountInformation&, const AccountInformation&) = default;
};

struct KeySlice {
  std::string public_key;
  std::string private_key;  // secret: never logged
  friend bool operator==(const KeySlice&, const KeySlice&) = default;
};

struct SelectedLocation {
  std::string country;
  std::string city;
  friend bool operator==(const SelectedLocation&, const SelectedLocation&) = default;
};

struct WireGuardDefaultConfig {
  std::string id;
  std::string ipv4_address;
  std::uint8_t ipv4_netmask = 0;
  std::string ipv6_address;
  std::uint8_t ipv6_netmask = 0;
  std::uint32_t endpoint_port = 0;
  std::array<std::string, 3> dns;
  KeySlice keys;
  std::optional<SelectedLocation> selected_location;
  friend bool operator==(const WireGuardDefaultConfig&, const WireGuardDefaultConfig&) = default;
};

// What a logout still owes after a quit.
struct PendingCleanup {
  bool remove_config = false;       // the daemon's removal of the signed-out user's configuration
  std::vector<std::string> tokens;  // provider bearer tokens to delete; secrets: never logged
  friend bool operator==(const PendingCleanup&, const PendingCleanup&) = default;
};

// Compact JSON text: every field in declaration order, absent optionals as null.
std::string write_json(const AccountInformation& record);
std::string write_json(const WireGuardDefaultConfig& record);
std::string write_json(const PendingCleanup& record);
// The same as a JSON value (command answers).
shell::Json to_json(const AccountInformation& record);
shell::Json to_json(const WireGuardDefaultConfig& record);
shell::Json to_json(const PendingCleanup& record);

// From a command argument's value; the error is the reader's text for the shell's
// invalid-arguments error.
std::expected<AccountInformation, std::string> read_account(const shell::Json& value);
std::expected<WireGuardDefaultConfig, std::string> read_wireguard_config(const shell::Json& value);
std::expected<PendingCleanup, std::string> read_pending_cleanup(const shell::Json& value);

// From stored text: one record and nothing but white space after it.
std::expected<AccountInformation, std::string> parse_account(std::string_view text);
std::expected<WireGuardDefaultConfig, std::string> parse_wireguard_config(std::string_view text);
std::expected<PendingCleanup, std::string> parse_pending_cleanup(std::string_view text);

}  // namespace korvo::desktop
