#include "desktop/secure_records.h"

#include <gtest/gtest.h>

#include "shell/arguments.h"

namespace korvo::desktop {
namespace {

const std::string kAccount =
    R"({"username":"u","id":"tok-1","device_name":"Mac","bearer_token":"B","account_created_at":1,)"
    R"("account_expires_at":4294967295,"ips":{"allocated":3,"available":2},"is_active":true})";
const std::string kTunnel =
    R"({"id":"d1","ipv4_address":"10.64.0.2","ipv4_netmask":32,"ipv6_address":"fd00::2","ipv6_netmask":128,)"
    R"("endpoint_port":51820,"dns":["10.64.0.1","10.64.0.2","10.64.0.3"],"keys":{"public_key":"P","private_key":"K"},)"
    R"("selected_location":{"country":"DE","city":"Berlin"}})";
const std::string kCleanup = R"({"remove_config":true,"tokens":["T-SECRET-1","T-SECRET-2"]})";

// The record read from a command argument and written back, or "error: " and the reader's text.
template <typename Read>
std::string outcome(Read read, const std::string& json) {
  auto value = shell::parse_arguments(json);
  if (!value) return "bad test input";
  auto record = read(*value);
  return record ? write_json(*record) : "error: " + record.error();
}

std::string account_outcome(const std::string& json) { return outcome(read_account, json); }
std::string tunnel_outcome(const std::string& json) { return outcome(read_wireguard_config, json); }
std::string cleanup_outcome(const std::string& json) { return outcome(read_pending_cleanup, json); }

// `base` with the member `key` replaced by `raw` (or removed when raw is empty).
std::string with(const std::string& base, const std::string& key, const std::string& raw) {
  auto value = shell::parse_arguments(base);
  shell::Json out = shell::Json::object();
  for (auto& [k, v] : value->items()) {
    if (k != key) {
      out[k] = v;
    } else if (!raw.empty()) {
      out[k] = shell::Json::parse(raw);
    }
  }
  return out.dump();
}

TEST(SecureRecords, AccountReaderAndWriter) {
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {kAccount, kAccount},
      // Keys in any order; unknown keys skipped with their value; writing drops them.
      {R"({"extra":{"x":[1,{}]},"is_active":false,"ips":[0,255],"account_expires_at":0,"account_created_at":0,)"
       R"("device_name":"d","username":"u"})",
       R"({"username":"u","id":null,"device_name":"d","bearer_token":null,"account_created_at":0,)"
       R"("account_expires_at":0,"ips":{"allocated":0,"available":255},"is_active":false})"},
      {with(kAccount, "id", "null"), with(kAccount, "id", "null")},
      {R"(["u",null,"d",null,5,6,[1,2],true])",
       R"({"username":"u","id":null,"device_name":"d","bearer_token":null,"account_created_at":5,)"
       R"("account_expires_at":6,"ips":{"allocated":1,"available":2},"is_active":true})"},
      {R"(["u",null,"d",null,5,6,[1,2]])", "error: invalid length 7, expected struct AccountInformation with 8 elements"},
      {R"(["u",null,"d",null,5,6,[1,2],true,1])", "error: invalid length 9, expected fewer elements in array"},
      {with(kAccount, "username", ""), "error: missing field `username`"},
      {with(with(kAccount, "username", ""), "ips", ""), "error: missing field `username`"},
      {with(kAccount, "username", "null"), "error: invalid type: unit value, expected a string"},
      {with(kAccount, "username", "7"), "error: invalid type: integer `7`, expected a string"},
      {R"({"username":"u","username":"v"})", "error: duplicate field `username`"},
      {with(kAccount, "account_expires_at", "4294967296"), "error: invalid value: integer `4294967296`, expected u32"},
      {with(kAccount, "account_created_at", "-1"), "error: invalid value: integer `-1`, expected u32"},
      {with(kAccount, "account_created_at", "1.0"), "error: invalid type: floating point `1.0`, expected u32"},
      {with(kAccount, "account_created_at", "\"1\""), "error: invalid type: string, expected u32"},
      {with(kAccount, "ips", R"({"allocated":256,"available":0})"), "error: invalid value: integer `256`, expected u8"},
      {with(kAccount, "ips", "[3]"), "error: invalid length 1, expected struct IpsSlice with 2 elements"},
      {with(kAccount, "ips", "null"), "error: invalid type: unit value, expected struct IpsSlice"},
      {with(kAccount, "ips", R"({"allocated":1})"), "error: missing field `available`"},
      {with(kAccount, "is_active", "1"), "error: invalid type: integer `1`, expected a boolean"},
      {"null", "error: invalid type: unit value, expected struct AccountInformation"},
      {R"("u")", "error: invalid type: string, expected struct AccountInformation"},
  };
  for (const auto& c : cases) EXPECT_EQ(account_outcome(c.json), c.expected) << c.json;
}

TEST(SecureRecords, TunnelReaderAndWriter) {
  const std::string no_location = with(kTunnel, "selected_location", "null");
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {kTunnel, kTunnel},
      {with(kTunnel, "selected_location", ""), no_location},
      {R"(["d1","10.64.0.2",255,"fd00::2",0,0,["a","b","c"],["P","K"],["DE","Berlin"]])",
       R"({"id":"d1","ipv4_address":"10.64.0.2","ipv4_netmask":255,"ipv6_address":"fd00::2","ipv6_netmask":0,)"
       R"("endpoint_port":0,"dns":["a","b","c"],"keys":{"public_key":"P","private_key":"K"},)"
       R"("selected_location":{"country":"DE","city":"Berlin"}})"},
      // Eight values fail even though the ninth field is optional.
      {R"(["d1","10.64.0.2",24,"fd00::2",64,0,["a","b","c"],["P","K"]])",
       "error: invalid length 8, expected struct WireGuardDefaultConfig with 9 elements"},
      {with(kTunnel, "ipv4_netmask", "256"), "error: invalid value: integer `256`, expected u8"},
      {with(kTunnel, "ipv4_netmask", "-1"), "error: invalid value: integer `-1`, expected u8"},
      {with(kTunnel, "ipv4_netmask", "24.0"), "error: invalid type: floating point `24.0`, expected u8"},
      {with(kTunnel, "dns", R"(["a","b"])"), "error: invalid length 2, expected an array of length 3"},
      {with(kTunnel, "dns", R"(["a","b","c","d"])"), "error: invalid length 4, expected fewer elements in array"},
      {with(kTunnel, "dns", R"(["a",1,"c"])"), "error: invalid type: integer `1`, expected a string"},
      {with(kTunnel, "dns", R"("a")"), "error: invalid type: string, expected an array of length 3"},
      {with(kTunnel, "selected_location", "{}"), "error: missing field `country`"},
      {with(kTunnel, "selected_location", R"(["DE"])"), "error: invalid length 1, expected struct SelectedLocation with 2 elements"},
      {with(kTunnel, "selected_location", "true"), "error: invalid type: boolean `true`, expected struct SelectedLocation"},
      {with(kTunnel, "keys", R"({"public_key":"P"})"), "error: missing field `private_key`"},
      {with(kTunnel, "keys", R"("K")"), "error: invalid type: string, expected struct KeySlice"},
      {with(kTunnel, "endpoint_port", "4294967296"), "error: invalid value: integer `4294967296`, expected u32"},
      {R"([])", "error: invalid length 0, expected struct WireGuardDefaultConfig with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_outcome(c.json), c.expected) << c.json;
}

TEST(SecureRecords, CleanupReaderAndWriter) {
  const std::string empty = R"({"remove_config":false,"tokens":[]})";
  const std::string bad_bool_string = "error: invalid type: string, expected a boolean";
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {kCleanup, kCleanup},
      {empty, empty},
      // Keys in any order; unknown keys skipped with their value; writing drops them.
      {R"({"tokens":["a"],"x":{"tokens":1},"remove_config":false,"y":null})",
       R"({"remove_config":false,"tokens":["a"]})"},
      {R"([true,["a","b","c","d"]])", R"({"remove_config":true,"tokens":["a","b","c","d"]})"},
      {R"([false,[]])", empty},
      {R"([true])", "error: invalid length 1, expected struct PendingCleanup with 2 elements"},
      {R"([])", "error: invalid length 0, expected struct PendingCleanup with 2 elements"},
      {R"([true,[],[]])", "error: invalid length 3, expected fewer elements in array"},
      // Values are read before the length is judged.
      {R"([1])", "error: invalid type: integer `1`, expected a boolean"},
      {R"({})", "error: missing field `remove_config`"},
      {with(kCleanup, "remove_config", ""), "error: missing field `remove_config`"},
      {with(kCleanup, "tokens", ""), "error: missing field `tokens`"},
      // A wrong value is found before a missing field, members in the byte order of their keys.
      {R"({"tokens":5})", "error: invalid type: integer `5`, expected a sequence"},
      {R"({"tokens":5,"remove_config":"T-SECRET"})", bad_bool_string},
      {R"({"tokens":[],"remove_config":true,"tokens":["T-SECRET"]})", "error: duplicate field `tokens`"},
      {R"({"remove_config":true,"remove_config":true,"tokens":[]})", "error: duplicate field `remove_config`"},
      {with(kCleanup, "remove_config", "null"), "error: invalid type: unit value, expected a boolean"},
      {with(kCleanup, "remove_config", R"("true")"), bad_bool_string},
      {with(kCleanup, "remove_config", "0"), "error: invalid type: integer `0`, expected a boolean"},
      {with(kCleanup, "tokens", "null"), "error: invalid type: unit value, expected a sequence"},
      {with(kCleanup, "tokens", R"("T-SECRET")"), "error: invalid type: string, expected a sequence"},
      {with(kCleanup, "tokens", R"({"0":"T-SECRET"})"), "error: invalid type: map, expected a sequence"},
      {with(kCleanup, "tokens", R"(["T-SECRET",7])"), "error: invalid type: integer `7`, expected a string"},
      {with(kCleanup, "tokens", R"(["T-SECRET",null])"), "error: invalid type: unit value, expected a string"},
      {with(kCleanup, "tokens", R"([["T-SECRET"]])"), "error: invalid type: sequence, expected a string"},
      {"null", "error: invalid type: unit value, expected struct PendingCleanup"},
      {"true", "error: invalid type: boolean `true`, expected struct PendingCleanup"},
      {R"("T-SECRET")", "error: invalid type: string, expected struct PendingCleanup"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_outcome(c.json), c.expected) << c.json;
}

TEST(SecureRecords, TextsAreEscapedAndReadBackUnchanged) {
  AccountInformation a;
  a.username = "quote\" back\\ slash/ line\nbreak \x01\x1f\b\f\r\t Grüße 東京";
  a.device_name = "";
  const std::string text = write_json(a);
  EXPECT_EQ(text,
            "{\"username\":\"quote\\\" back\\\\ slash/ line\\nbreak \\u0001\\u001f\\b\\f\\r\\t Grüße 東京\","
            "\"id\":null,\"device_name\":\"\",\"bearer_token\":null,\"account_created_at\":0,"
            "\"account_expires_at\":0,\"ips\":{\"allocated\":0,\"available\":0},\"is_active\":false}");
  auto back = parse_account(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, a);

  const PendingCleanup c{true, {"", "\"\\/\n\x01 Grüße", std::string(5000, 't')}};
  EXPECT_EQ(write_json(c), "{\"remove_config\":true,\"tokens\":[\"\",\"\\\"\\\\/\\n\\u0001 Grüße\",\"" +
                               std::string(5000, 't') + "\"]}");
  EXPECT_EQ(parse_pending_cleanup(write_json(c)), c);
}

TEST(SecureRecords, StoredTextReader) {
  EXPECT_TRUE(parse_account(" \n" + kAccount + " \t\n"));
  EXPECT_TRUE(parse_wireguard_config(kTunnel));
  EXPECT_EQ(parse_pending_cleanup("\t" + kCleanup + "\r\n"), (PendingCleanup{true, {"T-SECRET-1", "T-SECRET-2"}}));
  EXPECT_FALSE(parse_pending_cleanup(kCleanup + ","));
  EXPECT_FALSE(parse_pending_cleanup(R"({"remove_config":true,"tokens":["a",]})"));
  EXPECT_FALSE(parse_account(kAccount + "x"));
  EXPECT_FALSE(parse_account(kAccount + kAccount));
  EXPECT_FALSE(parse_account(kAccount.substr(0, kAccount.size() - 1)));
  EXPECT_FALSE(parse_account(""));
  EXPECT_FALSE(parse_wireguard_config(with(kTunnel, "dns", R"(["a","b"])")));
  // Escapes are decoded.
  auto escaped = parse_account(with(kAccount, "username", R"("\u00fc\n\/")"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->username, "ü\n/");
}

}  // namespace
}  // namespace korvo::desktop
