#include "tunnel/records.h"

#include <gtest/gtest.h>

namespace korvo::daemon {
namespace {

ConfigurationData sample() {
  return ConfigurationData{"vpn.example:51820", {"10.64.0.2/32", "fd00::2/128"}, "PUB",
                           "PRIV", {"10.64.0.1"}, "Frankfurt 1", "Frankfurt"};
}

TEST(Records, WriterIsCompactAndOrdered) {
  EXPECT_EQ(*to_json(OptionalConfig{}),
            R"({"dns":[],"listen_port":null,"persistent_keepalive":25,"mtu":1420,)"
            R"("endpoint_port":51820,"allow_lan":false})");
  EXPECT_EQ(*to_json(TunnelState{}), R"({"kill_switch_enabled":false,"auto_connect_on_restart":false})");
  EXPECT_EQ(*to_json(sample()),
            R"({"endpoint":"vpn.example:51820","addresses":["10.64.0.2/32","fd00::2/128"],)"
            R"("public_key":"PUB","private_key":"PRIV","dns":["10.64.0.1"],)"
            R"("location_name":"Frankfurt 1","location":"Frankfurt"})");
}

TEST(Records, EscapesOnlyWhereJsonRequires) {
  ConfigurationData c;
  c.location_name = "a\"b\\c\td\x01/é";
  auto json = *to_json(c);
  EXPECT_NE(json.find(R"("location_name":"a\"b\\c\td\u0001/é")"), std::string::npos) << json;
  EXPECT_EQ(configuration_from_json(json)->location_name, c.location_name);
}

TEST(Records, RoundTrips) {
  OptionalConfig none{{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
  auto json = *to_json(none);
  EXPECT_EQ(json,
            R"({"dns":[],"listen_port":null,"persistent_keepalive":null,"mtu":null,)"
            R"("endpoint_port":null,"allow_lan":true})");
  EXPECT_EQ(*optional_config_from_json(json), none);
  EXPECT_EQ(*configuration_from_json(*to_json(sample())), sample());

  TunnelState connected{std::chrono::system_clock::now(), true, true, false};
  auto state = *tunnel_state_from_json(*to_json(connected));
  EXPECT_FALSE(state.is_connected);
  EXPECT_FALSE(state.connected_at.has_value());
  EXPECT_TRUE(state.kill_switch_enabled);
}

TEST(Records, ReaderAcceptance) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case state_cases[] = {
      {R"({"kill_switch_enabled":true,"auto_connect_on_restart":false})", true},
      {" {\"kill_switch_enabled\":true,\"auto_connect_on_restart\":false}\n", true},
      {R"({"kill_switch_enabled":true,"auto_connect_on_restart":false,"x":[{"a":1}],"x":2})",
       true},
      {"[false,true]", true},
      {R"({"kill_switch_enabled":true})", false},
      {R"({"kill_switch_enabled":true,"kill_switch_enabled":false,"auto_connect_on_restart":false})",
       false},
      {R"({"kill_switch_enabled":null,"auto_connect_on_restart":false})", false},
      {"[false]", false},
      {"[false,true,true]", false},
      {R"({"kill_switch_enabled":true,"auto_connect_on_restart":false}x)", false},
      {"", false},
      {"true", false},
  };
  for (const auto& c : state_cases) {
    EXPECT_EQ(tunnel_state_from_json(c.text).has_value(), c.ok) << c.text;
  }
  auto array = tunnel_state_from_json("[false,true]");
  EXPECT_FALSE(array->kill_switch_enabled);
  EXPECT_TRUE(array->auto_connect_on_restart);

  const Case optional_cases[] = {
      {R"({"dns":[],"allow_lan":false})", true},
      {R"({"allow_lan":false})", false},
      {R"({"dns":[],"allow_lan":false,"mtu":70000})", false},
      {R"({"dns":[],"allow_lan":false,"mtu":1420.0})", false},
      {R"({"dns":[],"allow_lan":false,"mtu":-1})", false},
      {R"({"dns":[],"allow_lan":false,"mtu":"1420"})", false},
      {R"({"dns":[],"allow_lan":false,"persistent_keepalive":4294967295})", true},
      {R"({"dns":[],"allow_lan":false,"persistent_keepalive":4294967296})", false},
      {R"({"dns":null,"allow_lan":false})", false},
      {R"({"dns":[1],"allow_lan":false})", false},
      {R"([[],null,25,1420,51820,false])", true},
  };
  for (const auto& c : optional_cases) {
    EXPECT_EQ(optional_config_from_json(c.text).has_value(), c.ok) << c.text;
  }
  auto minimal = optional_config_from_json(R"({"dns":[],"allow_lan":false})");
  EXPECT_FALSE(minimal->mtu.has_value());
  EXPECT_FALSE(minimal->persistent_keepalive.has_value());
  EXPECT_EQ(optional_config_from_json(R"({"allow_lan":false})").error(), "missing field `dns`");
}

TEST(Records, ReaderErrorsNeverQuoteInput) {
  auto r = configuration_from_json(R"({"private_key":"SECRETKEY")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("SECRETKEY"), std::string::npos) << r.error();
}

TEST(Records, SafeDescription) {
  auto c = sample();
  c.dns.clear();
  EXPECT_EQ(c.safe_description(),
            "endpoint: vpn.example:51820, location: Frankfurt 1, addresses_count: 2, dns_count: 0");
}

}  // namespace
}  // namespace korvo::daemon
