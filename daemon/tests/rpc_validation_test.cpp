// Derived field checks, the second configuration check, the FieldErrors text and the
// log renderings that must never carry a private key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sanitize/sanitize.h"
#include "validation/derived_checks.h"
#include "validation/rules.h"
#include "validators/key_validator.h"
#include "validators/network_validator.h"
#include "validators/wireguard_validator.h"

namespace korvo::daemon {
namespace {

// The same key pair as the service tests; kPriv must never appear in any rendering below.
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// Holds one IPv4 and one IPv6 address, so the second-check cases can change addresses 0 and 1
// independently.
wireguard::WireGuardConfiguration good_config() {
  wireguard::WireGuardConfiguration c;
  c.set_endpoint("vpn.example.com:51820");
  c.add_addresses("10.64.0.2/32");
  c.add_addresses("fd00:64::2/128");
  c.mutable_keypair()->set_public_key(kPub);
  c.mutable_keypair()->set_private_key(kPriv);
  c.add_dns("198.51.100.53");
  c.mutable_location()->set_name("se-sto-001");
  c.mutable_location()->set_location("Stockholm");
  return c;
}

// Returns an empty string for a configuration that passes and the full FieldErrors text otherwise,
// so a single EXPECT_EQ compares the whole output.
std::string errors_of(const wireguard::WireGuardConfiguration& c) {
  auto r = validation::validate(c);
  return r ? "" : r.error().text();
}

// The same texts appear in service replies with one more "Validation error: " in front.
TEST(RpcValidationText, MatchesTheReplyExamples) {
  auto c = good_config();
  c.set_endpoint("10.0.0.1:0");
  EXPECT_EQ(errors_of(c),
            R"(endpoint: Validation error: invalid_endpoint_port [{"value": String("10.0.0.1:0")}])");

  c = good_config();
  c.mutable_keypair()->set_public_key("");
  EXPECT_EQ(errors_of(c),
            R"(keypair.public_key: Validation error: length [{"min": Number(1), "value": String("")}], )"
            R"(Validation error: wireguard_key_empty [{"value": String("")}])");

  wireguard::OptionalConfiguration o;
  o.set_mtu(100);
  auto r = validation::validate(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(mtu: Validation error: range [{"min": Number(576), "max": Number(1500), "value": Number(100)}])");
}

// Failing fields are joined by newlines and several failed rules of one field by ", ". The
// keypair's nested fields get no newline between them, so public_key's text runs straight into
// private_key's. dns reports the whole array when any entry fails.
TEST(RpcValidationText, SeveralFieldsOneLineEachNestedWithoutSeparator) {
  auto c = good_config();
  c.set_endpoint("");
  c.clear_addresses();
  c.mutable_keypair()->set_public_key("short");
  c.mutable_keypair()->set_private_key("");
  c.add_dns("not-an-ip");
  c.add_dns("also\"bad");
  EXPECT_EQ(errors_of(c),
            "endpoint: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}], "
            "Validation error: endpoint_empty [{\"value\": String(\"\")}]\n"
            "addresses: Validation error: addresses_empty [{\"value\": Array []}]\n"
            "keypair.public_key: Validation error: invalid_wireguard_key_length [{\"value\": String(\"short\")}]"
            "keypair.private_key: Validation error: length [{\"min\": Number(1), \"value\": String(\"[REDACTED]\")}], "
            "Validation error: wireguard_key_empty [{\"value\": String(\"[REDACTED]\")}]\n"
            "dns: Validation error: invalid_dns_address [{\"value\": Array [String(\"198.51.100.53\"), "
            "String(\"not-an-ip\"), String(\"also\\\"bad\")]}]");
}

// A FieldError's own message replaces the generated text entirely; in String values a newline is
// shown as \n and a backslash is doubled.
TEST(RpcValidationText, MessageWinsOverCodeAndControlCharactersAreEscaped) {
  validation::FieldError with_message{"x", "own text", {}};
  EXPECT_EQ(with_message.text(), "own text");
  validation::FieldError e{"invalid_endpoint", std::nullopt, {}};
  e.with("value", std::string("a\nb\\"));
  EXPECT_EQ(e.text(), R"(Validation error: invalid_endpoint [{"value": String("a\nb\\")}])");
}

// One rule input and the code it must give.
struct CodeCase {
  std::string input;
  std::string code;  // empty: passes
};

// Case names in test listings and failures: the input (long ones by their length) and the code.
std::string describe_case(const std::string& input, const std::string& code) {
  // Inputs over 40 bytes are shown by their length, so the long host-name cases keep listings
  // readable.
  std::string shown = input.size() > 40 ? std::to_string(input.size()) + " bytes"
                                        : "\"" + input + "\"";
  return shown + " -> " + (code.empty() ? "passes" : code);
}
// gtest finds these PrintTo overloads by argument lookup and uses them to print parameters in
// failures.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << describe_case(c.input, c.code); }

class EndpointRule : public ::testing::TestWithParam<CodeCase> {};
TEST_P(EndpointRule, GivesCode) {
  // Only the error code is compared, not the rendered text.
  auto r = validation::validate_endpoint(GetParam().input);
  EXPECT_EQ(r ? "" : r.error().code, GetParam().code) << GetParam().input;
}
// A missing port, a leading plus sign and an empty host all pass this rule; the second check
// refuses the first and the third. A 253-byte host name passes and a 254-byte one fails, and
// non-ASCII host names pass.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRule,
    ::testing::Values(CodeCase{"", "endpoint_empty"}, CodeCase{"10.0.0.1", ""},
                      CodeCase{"10.0.0.1:0", "invalid_endpoint_port"},
                      CodeCase{"10.0.0.1:", "invalid_endpoint_port"},
                      CodeCase{"10.0.0.1:65536", "invalid_endpoint_port"},
                      CodeCase{"10.0.0.1:+51820", ""}, CodeCase{":51820", ""},
                      // What the tunnel's builder refuses: an IPv6 host, consecutive dots, a
                      // host name longer than 253 bytes.
                      CodeCase{"::1:51820", "invalid_endpoint"},
                      CodeCase{"2001:db8::1:51820", "invalid_endpoint"},
                      CodeCase{"vpn..example:1", "invalid_endpoint_format"},
                      CodeCase{std::string(253, 'a') + ":1", ""},
                      CodeCase{std::string(254, 'a') + ":1", "invalid_endpoint_format"},
                      CodeCase{"[2001:db8::1]:51820", "invalid_endpoint"},
                      CodeCase{"host_name:1", "invalid_endpoint"},
                      CodeCase{"vpn.example.com:51820", ""}, CodeCase{"münchen.example:1", ""},
                      CodeCase{"-vpn.example:1", "invalid_endpoint_format"},
                      CodeCase{"vpn.example.:1", "invalid_endpoint_format"}));

class AddressesRule : public ::testing::TestWithParam<CodeCase> {};
TEST_P(AddressesRule, GivesCode) {
  auto r = validation::validate_ip_addresses({GetParam().input});
  EXPECT_EQ(r ? "" : r.error().code, GetParam().code) << GetParam().input;
}
// A leading plus on the prefix is accepted; a prefix above the family's maximum and one that
// cannot be parsed as a prefix give different codes.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressesRule,
    ::testing::Values(CodeCase{"10.0.0.1/33", "invalid_cidr_prefix"}, CodeCase{"fd00::1/128", ""},
                      CodeCase{"fd00::1/129", "invalid_cidr_prefix"}, CodeCase{"10.0.0.1/+24", ""},
                      CodeCase{"10.0.0.1", "invalid_cidr_format"},
                      CodeCase{"10.0.0.1/24/1", "invalid_cidr_format"},
                      CodeCase{"10.0.0.256/24", "invalid_ip_address"},
                      CodeCase{"10.0.0.1/256", "invalid_cidr_prefix_format"},
                      CodeCase{"10.0.0.1/-1", "invalid_cidr_prefix_format"}));

struct FamilyCase {
  bool v4;
  std::string input;
  std::string code;
};
void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << (c.v4 ? "IPv4 " : "IPv6 ") << describe_case(c.input, c.code);
}
class FamilyCidrRule : public ::testing::TestWithParam<FamilyCase> {};
TEST_P(FamilyCidrRule, GivesCode) {
  const auto& p = GetParam();
  // v4 chooses the IPv4 or the IPv6 validator for the same input column.
  auto r = p.v4 ? validation::validate_ipv4_with_cidr(p.input) : validation::validate_ipv6_with_cidr(p.input);
  EXPECT_EQ(r ? "" : r.error().code, p.code) << p.input;
}
// For IPv4 a non-numeric prefix gives the same code as an oversized one.
INSTANTIATE_TEST_SUITE_P(
    Table, FamilyCidrRule,
    ::testing::Values(FamilyCase{true, "10.0.0.2", "invalid_ipv4_cidr_format"},
                      FamilyCase{true, "fd00::2/32", "invalid_ipv4_address"},
                      FamilyCase{true, "10.0.0.2/33", "invalid_ipv4_cidr_prefix"},
                      FamilyCase{true, "10.0.0.2/x", "invalid_ipv4_cidr_prefix"},
                      FamilyCase{true, "10.0.0.2/32", ""}, FamilyCase{false, "", "invalid_ipv6_cidr_format"},
                      FamilyCase{false, "10.0.0.2/64", "invalid_ipv6_address"},
                      FamilyCase{false, "fd00::2/129", "invalid_ipv6_cidr_prefix"},
                      FamilyCase{false, "fd00::2/128", ""}));

// An empty optional configuration passes: ranges are only checked on fields that are set. The
// table shows keepalive bounds of 25 and 90, both inclusive.
TEST(RpcValidationDerived, OptionalRangesOnlyWhenPresent) {
  wireguard::OptionalConfiguration o;
  EXPECT_TRUE(validation::validate(o));
  struct Case {
    int keepalive;
    bool ok;
  };
  for (auto [keepalive, ok] : {Case{24, false}, Case{25, true}, Case{90, true}, Case{91, false}}) {
    o.set_persistent_keepalive(keepalive);
    EXPECT_EQ(validation::validate(o).has_value(), ok) << keepalive;
  }
  o.clear_persistent_keepalive();
  o.set_mtu(1500);
  EXPECT_TRUE(validation::validate(o));
  o.set_mtu(2000);  // the tunnel builder refuses more than 1500
  EXPECT_FALSE(validation::validate(o));
  o.clear_mtu();
  // Two failing fields give one line each, listen_port before endpoint_port.
  o.set_listen_port(-1);
  o.set_endpoint_port(0);
  auto r = validation::validate(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "listen_port: Validation error: range [{\"min\": Number(1), \"max\": Number(65535), \"value\": Number(-1)}]\n"
            "endpoint_port: Validation error: range [{\"min\": Number(1), \"max\": Number(65535), \"value\": Number(0)}]");
}

TEST(RpcValidationDerived, KeysThatDoNotDecodeTo32BytesAreRefused) {
  auto c = good_config();
  // 44 characters without padding: 33 bytes, which no tunnel can use.
  c.mutable_keypair()->set_public_key(std::string(44, 'A'));
  // The length is right, so the refusal comes from decoding, with code invalid_wireguard_key and
  // the public key shown as it is.
  EXPECT_EQ(errors_of(c),
            "keypair.public_key: Validation error: invalid_wireguard_key [{\"value\": String(\"" +
                std::string(44, 'A') + "\")}]");
  c = good_config();
  // 43 characters fail on length, and the private key is shown as [REDACTED].
  c.mutable_keypair()->set_private_key(kPriv.substr(0, 43));
  EXPECT_EQ(errors_of(c),
            "keypair.private_key: Validation error: invalid_wireguard_key_length "
            "[{\"value\": String(\"[REDACTED]\")}]");
}

TEST(RpcValidationDerived, UpdateRequest) {
  wireguard::UpdateConfigPrivateKeyRequest u;
  u.set_private_key(kPriv);
  u.set_ipv4("10.64.0.3/32");
  u.set_ipv6("fd00:64::3/128");
  EXPECT_TRUE(validation::validate(u));
  u.set_ipv4("10.0.0.2");
  u.set_ipv6("");
  // All three fields now fail and are reported one line each in the order private_key, ipv4, ipv6,
  // with the key redacted.
  u.set_private_key(kPriv + "x");
  auto r = validation::validate(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "private_key: Validation error: invalid_wireguard_key_length [{\"value\": String(\"[REDACTED]\")}]\n"
            "ipv4: Validation error: invalid_ipv4_cidr_format [{\"value\": String(\"10.0.0.2\")}]\n"
            "ipv6: Validation error: invalid_ipv6_cidr_format [{\"value\": String(\"\")}]");
}

// Missing submessages and an empty dns list pass the field checks; requiring a KeyPair and a
// LocationInfo is left to the service.
TEST(RpcValidationDerived, AbsentSubMessagesAreNotChecked) {
  wireguard::WireGuardConfiguration c = good_config();
  c.clear_keypair();
  c.clear_location();
  EXPECT_TRUE(validation::validate(c));
  c.clear_dns();
  EXPECT_TRUE(validation::validate(c));
}

// Second check: first failure only, in the order of the fields.
struct SecondCase {
  std::string what;
  std::function<void(wireguard::WireGuardConfiguration&)> change;
  std::string message;  // empty: passes
};

// Each case changes one thing in a fresh good configuration; only the first failure is reported.
// Unlike the field rules, port 0, a bracketed IPv6 endpoint and a 44-character key decoding to 33
// bytes all pass here.
TEST(RpcValidationSecond, FirstFailureWins) {
  std::vector<SecondCase> cases = {
      {"good", [](auto&) {}, ""},
      {"no port", [](auto& c) { c.set_endpoint("10.0.0.1"); }, "Invalid endpoint: Endpoint must be in format 'host:port'"},
      {"empty host", [](auto& c) { c.set_endpoint(":51820"); }, "Invalid endpoint: Hostname cannot be empty"},
      {"empty endpoint", [](auto& c) { c.set_endpoint(""); }, "Invalid endpoint: Endpoint cannot be empty"},
      {"port 0", [](auto& c) { c.set_endpoint("10.0.0.1:0"); }, ""},
      {"bad port", [](auto& c) { c.set_endpoint("h:x1"); }, "Invalid endpoint: Invalid port number: x1"},
      {"v6 socket", [](auto& c) { c.set_endpoint("[2001:db8::1]:51820"); }, ""},
      {"no address", [](auto& c) { c.clear_addresses(); }, "At least one address is required"},
      {"no prefix", [](auto& c) { c.set_addresses(0, "10.0.0.1"); },
       "Invalid address '10.0.0.1': IP address must include CIDR notation (e.g., 10.0.0.1/24)"},
      {"bad ip", [](auto& c) { c.set_addresses(1, "x/1"); }, "Invalid address 'x/1': Invalid IP address: x"},
      {"big prefix", [](auto& c) { c.set_addresses(0, "10.0.0.1/40"); },
       "Invalid address '10.0.0.1/40': Invalid CIDR prefix: 40 (max: 32)"},
      {"bad prefix", [](auto& c) { c.set_addresses(0, "10.0.0.1/x"); },
       "Invalid address '10.0.0.1/x': Invalid CIDR prefix length"},
      {"empty pub", [](auto& c) { c.mutable_keypair()->set_public_key(""); }, "Public key cannot be empty"},
      {"short priv", [](auto& c) { c.mutable_keypair()->set_private_key("abc"); },
       "Private key must be exactly 44 characters (base64 encoded 32 bytes)"},
      {"bad base64", [](auto& c) { c.mutable_keypair()->set_private_key(std::string(43, 'A') + "!"); },
       "Private key must be valid base64"},
      {"33 bytes", [](auto& c) { c.mutable_keypair()->set_public_key(std::string(44, 'A')); }, ""},
      {"bad dns", [](auto& c) { c.add_dns("nope"); }, "Invalid DNS server 'nope': Invalid IP address: nope"},
      {"empty dns", [](auto& c) { c.add_dns(""); }, "Invalid DNS server '': IP address cannot be empty"},
      {"no name", [](auto& c) { c.mutable_location()->set_name(""); }, "Location name cannot be empty"},
      {"no city", [](auto& c) { c.mutable_location()->set_location(""); }, "Location cannot be empty"},
  };
  for (const auto& tc : cases) {
    auto c = good_config();
    tc.change(c);
    // The repeated address and dns fields are copied into vectors for the validator.
    auto r = validators::wireguard_validator::validate_wireguard_configuration(
        c.endpoint(), {c.addresses().begin(), c.addresses().end()}, c.keypair().public_key(),
        c.keypair().private_key(), {c.dns().begin(), c.dns().end()}, c.location().name(),
        c.location().location());
    if (tc.message.empty()) {
      // gtest only evaluates the streamed message when the expectation fails, so r.error() is only
      // reached when r holds an error.
      EXPECT_TRUE(r) << tc.what << ": " << r.error().error_message();
    } else {
      ASSERT_FALSE(r) << tc.what;
      // Every refusal from the second check carries INVALID_ARGUMENT.
      EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(r.error().error_message(), tc.message) << tc.what;
    }
  }
}

TEST(RpcRendering, DebugFormOfDefaultAndFullConfiguration) {
  // Absent submessages render as None and empty lists as [].
  EXPECT_EQ(sanitize::debug_form(wireguard::WireGuardConfiguration{}),
            "WireGuardConfiguration { endpoint: \"\", addresses: [], keypair: None, dns: [], location: None }");
  // Sanitized first, so the keypair renders its private key as [REDACTED]; the endpoint shows a
  // quote and a control character being escaped.
  auto c = sanitize::sanitize_wireguard_config(good_config());
  c.set_endpoint("a\"b\x01");
  EXPECT_EQ(sanitize::debug_form(c),
            "WireGuardConfiguration { endpoint: \"a\\\"b\\u{1}\", addresses: [\"10.64.0.2/32\", \"fd00:64::2/128\"], "
            "keypair: Some(KeyPair { public_key: \"" + kPub + "\", private_key: \"[REDACTED]\" }), "
            "dns: [\"198.51.100.53\"], location: Some(LocationInfo { name: \"se-sto-001\", location: \"Stockholm\" }) }");
}

TEST(RpcRendering, SanitizedCopyKeepsEverythingButThePrivateKey) {
  auto original = good_config();
  // The copy is redacted while the original keeps its key; putting the key back makes the two
  // serialize identically, so nothing else differs.
  auto copy = sanitize::sanitize_wireguard_config(original);
  EXPECT_EQ(copy.keypair().private_key(), "[REDACTED]");
  EXPECT_EQ(original.keypair().private_key(), kPriv);
  copy.mutable_keypair()->set_private_key(kPriv);
  EXPECT_EQ(copy.SerializeAsString(), original.SerializeAsString());
  wireguard::WireGuardConfiguration no_keys;
  // A configuration without a keypair stays without one after sanitizing.
  EXPECT_FALSE(sanitize::sanitize_wireguard_config(no_keys).has_keypair());
}

// A private key fed through every rendering and every failing check never shows up.
TEST(RpcRendering, PrivateKeyNeverRendered) {
  // Keys of several shapes, so that each one fails a different check and every error path's
  // rendering is exercised.
  std::vector<std::string> keys = {kPriv, kPriv.substr(0, 43), kPriv + "=", "secret-key-text", std::string(44, 'A')};
  for (const auto& key : keys) {
    auto c = good_config();
    c.mutable_keypair()->set_private_key(key);
    // The bad endpoint guarantees validate fails, so its error text is part of the output too.
    c.set_endpoint("bad endpoint");
    std::string out = sanitize::debug_form(c) + sanitize::debug_form(sanitize::sanitize_wireguard_config(c));
    if (auto r = validation::validate(c); !r) out += r.error().text();
    wireguard::UpdateConfigPrivateKeyRequest u;
    u.set_private_key(key);
    // An invalid ipv4 makes the update request fail its checks as well.
    u.set_ipv4("x");
    out += sanitize::describe_update_key_request(u);
    if (auto r = validation::validate(u); !r) out += r.error().text();
    if (auto r = validators::key_validator::validate_wireguard_key(key, "Private key"); !r)
      out += r.error().error_message();
    // The key appearing anywhere in the combined output fails the case.
    EXPECT_EQ(out.find(key), std::string::npos) << key << " in " << out;
  }
}

TEST(RpcRendering, DescribeUpdateKeyRequest) {
  wireguard::UpdateConfigPrivateKeyRequest u;
  u.set_private_key(kPriv);
  u.set_ipv4("10.64.0.3/32");
  u.set_ipv6("fd00:64::3/128");
  // The description lists only the two addresses; the private key is left out.
  EXPECT_EQ(sanitize::describe_update_key_request(u), "ipv4: 10.64.0.3/32, ipv6: fd00:64::3/128");
}

}  // namespace
}  // namespace korvo::daemon
