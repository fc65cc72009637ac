#include "desktop/secure_records.h"

#include <limits>

#include "common/json.h"
#include "desktop/strict_reader.h"
#include "shell/arguments.h"

namespace korvo::desktop {
namespace {

using reader::Field;
using reader::NullWord;
using shell::Json;
using Result = std::expected<void, std::string>;

constexpr NullWord kUnit = NullWord::Unit;

Field text(std::string_view name, std::string& out) {
  return {name, false, [&out](const Json& v) -> Result {
            auto s = reader::read_string(v, kUnit);
            if (!s) return std::unexpected(s.error());
            out = std::move(*s);
            return {};
          }};
}

Field optional_text(std::string_view name, std::optional<std::string>& out) {
  return {name, true, [&out](const Json& v) -> Result {
            auto s = reader::read_string(v, kUnit);
            if (!s) return std::unexpected(s.error());
            out = std::move(*s);
            return {};
          }};
}

template <typename T>
Field unsigned_int(std::string_view name, T& out, std::string_view type_name) {
  return {name, false, [&out, type_name](const Json& v) -> Result {
            auto n = reader::read_integer(v, 0, std::numeric_limits<T>::max(), type_name, kUnit);
            if (!n) return std::unexpected(n.error());
            out = static_cast<T>(*n);
            return {};
          }};
}

Field truth(std::string_view name, bool& out) {
  return {name, false, [&out](const Json& v) -> Result {
            auto b = reader::read_bool(v, kUnit);
            if (!b) return std::unexpected(b.error());
            out = *b;
            return {};
          }};
}

Result read_ips(const Json& v, IpsSlice& out) {
  const std::array fields{unsigned_int("allocated", out.allocated, "u8"),
                          unsigned_int("available", out.available, "u8")};
  return reader::read_record(v, {"struct IpsSlice", "struct IpsSlice with 2 elements"}, fields, kUnit);
}

Result read_keys(const Json& v, KeySlice& out) {
  const std::array fields{text("public_key", out.public_key), text("private_key", out.private_key)};
  return reader::read_record(v, {"struct KeySlice", "struct KeySlice with 2 elements"}, fields, kUnit);
}

Result read_location(const Json& v, SelectedLocation& out) {
  const std::array fields{text("country", out.country), text("city", out.city)};
  return reader::read_record(v, {"struct SelectedLocation", "struct SelectedLocation with 2 elements"}, fields,
                             kUnit);
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const AccountInformation& r) {
  Json out = Json::object();
  out["username"] = r.username;
  out["id"] = optional_json(r.id);
  out["device_name"] = r.device_name;
  out["bearer_token"] = optional_json(r.bearer_token);
  out["account_created_at"] = r.account_created_at;
  out["account_expires_at"] = r.account_expires_at;
  out["ips"] = Json::object();
  out["ips"]["allocated"] = r.ips.allocated;
  out["ips"]["available"] = r.ips.available;
  out["is_active"] = r.is_active;
  return out;
}

Json to_json(const WireGuardDefaultConfig& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["ipv4_address"] = r.ipv4_address;
  out["ipv4_netmask"] = r.ipv4_netmask;
  out["ipv6_address"] = r.ipv6_address;
  out["ipv6_netmask"] = r.ipv6_netmask;
  out["endpoint_port"] = r.endpoint_port;
  out["dns"] = Json::array({r.dns[0], r.dns[1], r.dns[2]});
  out["keys"] = Json::object();
  out["keys"]["public_key"] = r.keys.public_key;
  out["keys"]["private_key"] = r.keys.private_key;
  if (r.selected_location) {
    out["selected_location"] = Json::object();
    out["selected_location"]["country"] = r.selected_location->country;
    out["selected_location"]["city"] = r.selected_location->city;
  } else {
    out["selected_location"] = nullptr;
  }
  return out;
}

Json to_json(const PendingCleanup& r) {
  Json out = Json::object();
  out["remove_config"] = r.remove_config;
  out["tokens"] = r.tokens;
  return out;
}

std::string write_json(const AccountInformation& record) { return json::dump(to_json(record)); }
std::string write_json(const WireGuardDefaultConfig& record) { return json::dump(to_json(record)); }
std::string write_json(const PendingCleanup& record) { return json::dump(to_json(record)); }

std::expected<AccountInformation, std::string> read_account(const Json& value) {
  AccountInformation out;
  const std::array fields{
      text("username", out.username),
      optional_text("id", out.id),
      text("device_name", out.device_name),
      optional_text("bearer_token", out.bearer_token),
      unsigned_int("account_created_at", out.account_created_at, "u32"),
      unsigned_int("account_expires_at", out.account_expires_at, "u32"),
      Field{"ips", false, [&out](const Json& v) { return read_ips(v, out.ips); }},
      truth("is_active", out.is_active),
  };
  auto r = reader::read_record(
      value, {"struct AccountInformation", "struct AccountInformation with 8 elements"}, fields, kUnit);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<WireGuardDefaultConfig, std::string> read_wireguard_config(const Json& value) {
  WireGuardDefaultConfig out;
  const std::array fields{
      text("id", out.id),
      text("ipv4_address", out.ipv4_address),
      unsigned_int("ipv4_netmask", out.ipv4_netmask, "u8"),
      text("ipv6_address", out.ipv6_address),
      unsigned_int("ipv6_netmask", out.ipv6_netmask, "u8"),
      unsigned_int("endpoint_port", out.endpoint_port, "u32"),
      Field{"dns", false,
            [&out](const Json& v) -> Result {
              auto list = reader::read_string_array(v, "an array of length 3", 3, kUnit);
              if (!list) return std::unexpected(list.error());
              for (std::size_t i = 0; i < 3; ++i) out.dns[i] = std::move((*list)[i]);
              return {};
            }},
      Field{"keys", false, [&out](const Json& v) { return read_keys(v, out.keys); }},
      Field{"selected_location", true,
            [&out](const Json& v) -> Result {
              SelectedLocation location;
              if (auto r = read_location(v, location); !r) return r;
              out.selected_location = std::move(location);
              return {};
            }},
  };
  auto r = reader::read_record(
      value, {"struct WireGuardDefaultConfig", "struct WireGuardDefaultConfig with 9 elements"}, fields, kUnit);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<PendingCleanup, std::string> read_pending_cleanup(const Json& value) {
  PendingCleanup out;
  const std::array fields{
      truth("remove_config", out.remove_config),
      Field{"tokens", false,
            [&out](const Json& v) -> Result {
              auto list = reader::read_string_array(v, "a sequence", std::nullopt, kUnit);
              if (!list) return std::unexpected(list.error());
              out.tokens = std::move(*list);
              return {};
            }},
  };
  auto r = reader::read_record(value, {"struct PendingCleanup", "struct PendingCleanup with 2 elements"}, fields,
                               kUnit);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<AccountInformation, std::string> parse_account(std::string_view text) {
  auto value = shell::parse_arguments(text);
  if (!value) return std::unexpected(value.error());
  return read_account(*value);
}

std::expected<WireGuardDefaultConfig, std::string> parse_wireguard_config(std::string_view text) {
  auto value = shell::parse_arguments(text);
  if (!value) return std::unexpected(value.error());
  return read_wireguard_config(*value);
}

std::expected<PendingCleanup, std::string> parse_pending_cleanup(std::string_view text) {
  auto value = shell::parse_arguments(text);
  if (!value) return std::unexpected(value.error());
  return read_pending_cleanup(*value);
}

}  // namespace korvo::desktop
