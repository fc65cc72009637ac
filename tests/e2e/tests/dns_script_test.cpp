#include <gtest/gtest.h>

#include "dns_script.h"

namespace korvo::e2e::dns {
namespace {

const char* kScript = R"(# provider
api.korvovpn.example A 203.0.113.10
Multi.Example. A 192.0.2.7 192.0.2.8 ttl=5
multi.example A 192.0.2.9 delay=250
multi.example AAAA 2001:db8::7
slow.example A 192.0.2.9 delay=3000
gone.example NXDOMAIN
broken.example SERVFAIL delay=10
v6only.example AAAA 2001:db8::9
silent.example SILENT
)";

std::string test_name(std::string text) {
  for (auto& c : text)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

struct Case {
  const char* name;
  uint16_t qtype;
  Action action;
  std::vector<std::vector<uint8_t>> addresses;
  uint32_t delay_ms;
};

class DnsScriptDecide : public ::testing::TestWithParam<Case> {};

TEST_P(DnsScriptDecide, Decides) {
  auto script = Script::parse(kScript);
  ASSERT_TRUE(script) << script.error();
  const auto& c = GetParam();
  auto d = script->decide(c.name, c.qtype);
  EXPECT_EQ(d.action, c.action);
  EXPECT_EQ(d.delay_ms, c.delay_ms);
  std::vector<std::vector<uint8_t>> got;
  for (const auto& a : d.answers) {
    EXPECT_EQ(a.type, c.qtype);
    got.push_back(a.address);
  }
  EXPECT_EQ(got, c.addresses);
}

const std::vector<uint8_t> kV6_9 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const std::vector<uint8_t> kV6_7 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsScriptDecide,
    ::testing::Values(
        Case{"api.korvovpn.example", kTypeA, Action::Answer, {{203, 0, 113, 10}}, 0},
        Case{"API.KorvoVPN.example", kTypeA, Action::Answer, {{203, 0, 113, 10}}, 0},
        Case{"api.korvovpn.example", kTypeAAAA, Action::Answer, {}, 0},  // NODATA
        Case{"multi.example", kTypeA, Action::Answer,
             {{192, 0, 2, 7}, {192, 0, 2, 8}, {192, 0, 2, 9}}, 250},
        Case{"multi.example", kTypeAAAA, Action::Answer, {kV6_7}, 0},
        Case{"slow.example", kTypeA, Action::Answer, {{192, 0, 2, 9}}, 3000},
        Case{"slow.example", kTypeAAAA, Action::Answer, {}, 0},
        Case{"gone.example", kTypeAAAA, Action::NxDomain, {}, 0},
        Case{"broken.example", kTypeA, Action::ServFail, {}, 10},
        Case{"v6only.example", kTypeA, Action::Answer, {}, 0},
        Case{"v6only.example", kTypeAAAA, Action::Answer, {kV6_9}, 0},
        Case{"v6only.example", 65, Action::Answer, {}, 0},
        Case{"silent.example", kTypeA, Action::Silent, {}, 0},
        Case{"unknown.example", kTypeA, Action::NxDomain, {}, 0},
        Case{"sub.api.korvovpn.example", kTypeA, Action::NxDomain, {}, 0}),
    [](const auto& info) {
      return test_name(std::string(info.param.name) + "_" + type_name(info.param.qtype) + "_" +
                       std::to_string(info.index));
    });

TEST(DnsScript, WildcardCoversOnlyNamesWithoutRules) {
  auto script = Script::parse("* SILENT\nknown.example A 192.0.2.1\n");
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->decide("other.example", kTypeA).action, Action::Silent);
  EXPECT_EQ(script->decide("known.example", kTypeA).action, Action::Answer);
  EXPECT_EQ(script->decide("known.example", kTypeAAAA).action, Action::Answer);
}

TEST(DnsScript, EmptyScriptAnswersNxDomain) {
  auto script = Script::parse("\n  # nothing\n");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->decide("api.korvovpn.example", kTypeA).action, Action::NxDomain);
}

struct Bad {
  const char* text;
  const char* error;
};

class DnsScriptBad : public ::testing::TestWithParam<Bad> {};

TEST_P(DnsScriptBad, IsRefusedWithLineNumber) {
  auto script = Script::parse(GetParam().text);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsScriptBad,
    ::testing::Values(
        Bad{"a.example", "line 1: expected NAME and an action"},
        Bad{"# c\na.example MX 1", "line 2: unknown action 'MX' (A, AAAA, NXDOMAIN, SERVFAIL or SILENT)"},
        Bad{"a.example A", "line 1: A needs at least one address"},
        Bad{"a.example A 2001:db8::1", "line 1: '2001:db8::1' is not an IPv4 address"},
        Bad{"a.example AAAA 192.0.2.1", "line 1: '192.0.2.1' is not an IPv6 address"},
        Bad{"a.example A 192.0.2.1 delay=-1",
            "line 1: delay: '-1' is not a number from 0 to 600000"},
        Bad{"a.example A 192.0.2.1 delay=5s",
            "line 1: delay: '5s' is not a number from 0 to 600000"},
        Bad{"a.example SILENT delay=5", "line 1: unexpected 'delay=5' after SILENT"},
        Bad{"a.example NXDOMAIN ttl=5", "line 1: unexpected 'ttl=5' after NXDOMAIN"},
        Bad{"a.example A 192.0.2.1 192.0.2.2 delay=1 192.0.2.3",
            "line 1: unexpected '192.0.2.3' after A"},
        Bad{"a..example A 192.0.2.1", "line 1: 'a..example' is not a domain name or *"},
        Bad{"a/b A 192.0.2.1", "line 1: 'a/b' is not a domain name or *"},
        Bad{"a.example A 192.0.2.1\na.example SILENT",
            "line 2: 'a.example' already has a rule that conflicts with SILENT"},
        Bad{"a.example NXDOMAIN\nA.example. A 192.0.2.1",
            "line 2: 'A.example.' already has a rule that conflicts with A"}),
    [](const auto& info) { return "line" + std::to_string(info.index); });

}  // namespace
}  // namespace korvo::e2e::dns
