/*
 * Tests the rule text, address parsing, the config builder and the rules file writer. A worked
 * example configuration and its exact text are the baseline: other cases splice a section into it
 * or compare against it whole, so any change to section order, wording or spacing shows as a diff.
 * The parsing tables pair each input with either its pf form or the full display text of its
 * error. The file tests use StandinPf's folder and Pfctl, read its journal of pfctl argument lines
 * and script a failing validation.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "killswitch/config.h"
#include "killswitch/config_builder.h"
#include "standin_pf.h"

namespace korvo::killswitch {
namespace {

using testing::read_text;
using testing::StandinPf;
using testing::write_text;

// The worked example's configuration, and its text.
ConfigBuilder worked_example() {
  // DNS servers land in the allowed list ahead of the CIDRs, in call order, and the endpoint is
  // UDP. Loopback is on by default, and no DNS port rules appear because add_dns_server sets no
  // flag.
  return ConfigBuilder()
      .add_dns_server("198.51.100.53")
      .add_dns_server("2001:db8::53")
      .allow_dhcp()
      .allow_cidr("10.8.0.2/32")
      .allow_cidr("fd00::2/128")
      .allow_udp_endpoint("203.0.113.10:51820");
}
// Loopback and DHCP sections, then the four allowed entries with a prefix only where one was
// given, the endpoint's two UDP lines and the final block, each section closed by a blank line.
const std::string kWorkedExample =
    "# Allow loopback\n"
    "pass quick on lo0 all\n"
    "\n"
    "# Allow DHCP\n"
    "pass quick proto udp from any port 67 to any port 68\n"
    "pass quick proto udp from any port 68 to any port 67\n"
    "\n"
    "# Allowed IPs/networks\n"
    "pass quick to 198.51.100.53\n"
    "pass quick from 198.51.100.53\n"
    "pass quick to 2001:db8::53\n"
    "pass quick from 2001:db8::53\n"
    "pass quick to 10.8.0.2/32\n"
    "pass quick from 10.8.0.2/32\n"
    "pass quick to fd00::2/128\n"
    "pass quick from fd00::2/128\n"
    "\n"
    "# Allowed endpoints (IP:port)\n"
    "pass quick proto udp to 203.0.113.10 port 51820\n"
    "pass quick proto udp from 203.0.113.10 port 51820\n"
    "\n"
    "# Block all other traffic\n"
    "block drop quick all\n";

TEST(PfRuleText, WorkedExample) {
  EXPECT_EQ(generate_pf_rules(worked_example().build()), kWorkedExample);
}

// The tunnel's own addresses pass on the one tunnel interface only, their states bound to it,
// in a section of their own between the global allowances and the endpoints, every other line
// as before; without an interface the section is left out (nothing of theirs passes).
TEST(PfRuleText, TunnelOnlyAddressesPassOnTheTunnelInterfaceOnly) {
  // Builds the worked example plus two tunnel-only addresses, and sets the interface only when one
  // is given.
  auto config = [](std::optional<std::string> interface) {
    auto b = worked_example().allow_on_tunnel("10.64.0.2/32").allow_on_tunnel("fd00:64::2/128");
    if (interface) b = std::move(b).tunnel_interface(*interface);
    return std::move(b).build();
  };
  // The tunnel section is spliced in just before the endpoints header, so every other line must
  // match the worked example byte for byte.
  const auto endpoints = kWorkedExample.find("# Allowed endpoints");
  ASSERT_NE(endpoints, std::string::npos);
  EXPECT_EQ(generate_pf_rules(config("utun3")),
            kWorkedExample.substr(0, endpoints) +
                "# Allowed on tunnel interfaces only\n"
                "pass quick on utun3 to 10.64.0.2/32 keep state (if-bound)\n"
                "pass quick on utun3 from 10.64.0.2/32 keep state (if-bound)\n"
                "pass quick on utun3 to fd00:64::2/128 keep state (if-bound)\n"
                "pass quick on utun3 from fd00:64::2/128 keep state (if-bound)\n"
                "\n" +
                kWorkedExample.substr(endpoints));
  // With no interface, the tunnel addresses are left out and the text equals the worked example.
  EXPECT_EQ(generate_pf_rules(config(std::nullopt)), kWorkedExample);
  // A name pf would not take as one interface is dropped like any text that does not parse.
  EXPECT_EQ(generate_pf_rules(config("utun3 all\npass quick")), kWorkedExample);
  // Nor is one set on the configuration directly written.
  Config direct = config("utun3");
  direct.tunnel_interface = "utun3 all\npass quick";
  // generate_pf_rules repeats the is_interface_name check itself, so going around the builder
  // still writes no tunnel section.
  EXPECT_EQ(generate_pf_rules(direct), kWorkedExample);

  // Alone, the section stands between loopback and the final block.
  EXPECT_EQ(generate_pf_rules(
                ConfigBuilder().allow_on_tunnel("10.64.0.2").tunnel_interface("utun12").build()),
            "# Allow loopback\n"
            "pass quick on lo0 all\n"
            "\n"
            "# Allowed on tunnel interfaces only\n"
            "pass quick on utun12 to 10.64.0.2 keep state (if-bound)\n"
            "pass quick on utun12 from 10.64.0.2 keep state (if-bound)\n"
            "\n"
            "# Block all other traffic\n"
            "block drop quick all\n");
  // An interface without addresses writes nothing.
  EXPECT_EQ(generate_pf_rules(ConfigBuilder().tunnel_interface("utun3").build()),
            generate_pf_rules(Config{}));
}

// A default Config has only loopback on: 17 + 22 + 1 bytes of loopback section and 26 + 21 bytes
// of final block make 87.
TEST(PfRuleText, DefaultConfigIsFiveLinesOf87Bytes) {
  const std::string text = generate_pf_rules(Config{});
  EXPECT_EQ(text,
            "# Allow loopback\n"
            "pass quick on lo0 all\n"
            "\n"
            "# Block all other traffic\n"
            "block drop quick all\n");
  EXPECT_EQ(text.size(), 87u);
  // A builder with nothing set yields exactly the default Config.
  EXPECT_EQ(ConfigBuilder().build(), Config{});
}

TEST(PfRuleText, SectionsLeftOutOrWrittenPerFlagAndList) {
  Config bare;
  bare.allow_loopback = false;
  // With loopback off as well, only the final block remains.
  EXPECT_EQ(generate_pf_rules(bare), "# Block all other traffic\nblock drop quick all\n");

  Config all = bare;
  // The Both endpoint writes its TCP pair then its UDP pair, and the Tcp one writes only its TCP
  // pair. Endpoint order is kept, and the blocked section follows the endpoints.
  all.allow_dns = true;
  all.blocked = {*NetworkAddr::from_cidr("192.0.2.0/24"), *NetworkAddr::from_cidr("2001:db8::1")};
  all.endpoints = {{*IpAddress::parse("2001:db8::10"), 443, Protocol::Both},
                   {*IpAddress::parse("192.0.2.7"), 22, Protocol::Tcp}};
  EXPECT_EQ(generate_pf_rules(all),
            "# Allow DNS\n"
            "pass quick proto tcp to any port 53\n"
            "pass quick proto udp to any port 53\n"
            "\n"
            "# Allowed endpoints (IP:port)\n"
            "pass quick proto tcp to 2001:db8::10 port 443\n"
            "pass quick proto tcp from 2001:db8::10 port 443\n"
            "pass quick proto udp to 2001:db8::10 port 443\n"
            "pass quick proto udp from 2001:db8::10 port 443\n"
            "pass quick proto tcp to 192.0.2.7 port 22\n"
            "pass quick proto tcp from 192.0.2.7 port 22\n"
            "\n"
            "# Blocked IPs/networks\n"
            "block quick to 192.0.2.0/24\n"
            "block quick from 192.0.2.0/24\n"
            "block quick to 2001:db8::1\n"
            "block quick from 2001:db8::1\n"
            "\n"
            "# Block all other traffic\n"
            "block drop quick all\n");
}

struct CidrCase {
  const char* text;
  const char* shown;  // to_pf_rule, or the error's display text
  bool ok;
};

TEST(NetworkAddrFromCidr, ParsesAndReports) {
  // Successes show normalisation: a plus before the prefix is accepted and dropped, and an
  // uppercase IPv6 address comes back lowercase and compressed. Each failure shows the step that
  // rejects it: a prefix over the family's length, an empty, non-numeric or out-of-range prefix,
  // or an address part that is a host name, empty, bracketed, space-led or not an address.
  const CidrCase cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1/+32", "10.0.0.1/32", true},
      {"2001:DB8:0:0::1/64", "2001:db8::1/64", true},
      {"::/0", "::/0", true},
      {"10.0.0.1/33", "Invalid configuration: Invalid prefix length 33 for 10.0.0.1", false},
      {"2001:db8::1/129", "Invalid configuration: Invalid prefix length 129 for 2001:db8::1", false},
      {"10.0.0.1/", "Invalid configuration: Invalid prefix length: cannot parse integer from empty string", false},
      {"10.0.0.0/8/9", "Invalid configuration: Invalid prefix length: invalid digit found in string", false},
      {"10.0.0.1/-1", "Invalid configuration: Invalid prefix length: invalid digit found in string", false},
      {"10.0.0.1/256", "Invalid configuration: Invalid prefix length: number too large to fit in target type", false},
      {"host.example", "Invalid configuration: Invalid IP address: invalid IP address syntax", false},
      {"", "Invalid configuration: Invalid IP address: invalid IP address syntax", false},
      {"[::1]", "Invalid configuration: Invalid IP address: invalid IP address syntax", false},
      {" 10.0.0.1", "Invalid configuration: Invalid IP address: invalid IP address syntax", false},
      {"bad/99", "Invalid configuration: Invalid IP address: invalid IP address syntax", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = NetworkAddr::from_cidr(c.text);
    // ASSERT ends the case on a mismatch, so the next line never reads a value from an error or an
    // error from a value.
    ASSERT_EQ(addr.has_value(), c.ok);
    EXPECT_EQ(c.ok ? addr->to_pf_rule() : addr.error().display(), c.shown);
  }
}

struct EndpointCase {
  const char* text;
  const char* result;  // "ip port" or the error's display text
};

TEST(NetworkEndpointFromText, ParsesAndReports) {
  // A bare address lacks a port, and an unbracketed IPv6 address with a port is refused by name. A
  // host name fails at the address, and the port must be a number that fits in 16 bits.
  const EndpointCase cases[] = {
      {"203.0.113.10:51820", "203.0.113.10 51820"},
      {"[2001:db8::1]:443", "2001:db8::1 443"},
      {"192.0.2.1:+80", "192.0.2.1 80"},
      {"192.0.2.1", "Invalid configuration: Expected format: IP:port (e.g., 1.1.1.1:51820)"},
      {"2001:db8::1:443", "Invalid configuration: IPv6 addresses must be enclosed in brackets when specifying port (e.g., [::1]:8080)"},
      {"vpn.example:51820", "Invalid configuration: Invalid IP address: invalid IP address syntax"},
      {"192.0.2.1:70000", "Invalid configuration: Invalid port: number too large to fit in target type"},
      {"192.0.2.1:", "Invalid configuration: Invalid port: cannot parse integer from empty string"},
      {"192.0.2.1:8a", "Invalid configuration: Invalid port: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case is parsed as Tcp, so a success must keep Tcp and every failure must be
    // InvalidConfig.
    auto ep = NetworkEndpoint::from_str_with_protocol(c.text, Protocol::Tcp);
    const std::string got = ep ? ep->ip.to_string() + " " + std::to_string(ep->port)
                               : ep.error().display();
    EXPECT_EQ(got, c.result);
    if (ep) {
      EXPECT_EQ(ep->protocol, Protocol::Tcp);
    } else {
      EXPECT_EQ(ep.error().kind, KillSwitchError::Kind::InvalidConfig);
    }
  }
}

TEST(ConfigBuilderTest, DropsTextsThatDoNotParse) {
  // Each dropped text fails a different way: not an address, prefix 40 over 32, prefix 33, a bare
  // word, a host name and an endpoint with no port. Only the two valid texts survive, and nothing
  // is reported.
  const Config config = ConfigBuilder()
                            .add_dns_server("not-an-address")
                            .allow_cidr("10.0.0.1/40")
                            .allow_on_tunnel("10.64.0.2/33")
                            .allow_on_tunnel("utun")
                            .allow_udp_endpoint("vpn.example:51820")
                            .allow_udp_endpoint("2001:db8::1")
                            .allow_cidr("192.0.2.53")
                            .allow_udp_endpoint("[2001:db8::9]:51820")
                            .build();
  ASSERT_EQ(config.allowed.size(), 1u);
  EXPECT_EQ(config.allowed[0].to_pf_rule(), "192.0.2.53");
  EXPECT_TRUE(config.tunnel_only.empty());
  ASSERT_EQ(config.endpoints.size(), 1u);
  EXPECT_EQ(config.endpoints[0].protocol, Protocol::Udp);
  // No brackets or prefix in the rules for an IPv6 endpoint.
  EXPECT_NE(generate_pf_rules(config).find("pass quick proto udp to 2001:db8::9 port 51820\n"),
            std::string::npos);
}

TEST(WriteRulesFile, TruncatesWritesAndValidates) {
  StandinPf pf;
  const auto path = pf.root() / "rules";
  // The old file is longer than the rules text, so the comparison below also proves truncation.
  write_text(path, std::string(500, 'x'));
  ASSERT_TRUE(write_rules_file(Config{}, path.string(), pf.pfctl()));
  EXPECT_EQ(read_text(path), generate_pf_rules(Config{}));
  // The mode is 0644 whatever the test process's umask.
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  // Exactly one pfctl call is made, the syntax check on this path.
  EXPECT_EQ(pf.take_journal(), std::vector<std::string>{"-n -f " + path.string()});
}

TEST(WriteRulesFile, ReportsFileAndSyntaxFailures) {
  StandinPf pf;
  const auto missing_dir = pf.root() / "nope" / "rules";
  // A missing folder fails at open with ENOENT's text, before pfctl is ever run.
  auto r = write_rules_file(Config{}, missing_dir.string(), pf.pfctl());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Command failed: Failed to create rules file: No such file or directory (os error 2)");

  // A planted symlink is never followed.
  const auto target = pf.root() / "elsewhere";
  write_text(target, "keep");
  const auto link = pf.root() / "link";
  std::filesystem::create_symlink(target, link);
  // Opening through the link fails, and the link's target keeps its text.
  r = write_rules_file(Config{}, link.string(), pf.pfctl());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Command failed: Failed to create rules file: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(target), "keep");

  const auto path = pf.root() / "rules";
  // The check on this path is scripted to fail with a two-line stderr, whose escaped newlines
  // appear as real ones in the error text.
  pf.script("-n -f " + path.string() + "\t1\t" + path.string() +
            ":2: syntax error\\npfctl: Syntax error in config file: pf rules not loaded\\n\n");
  r = write_rules_file(Config{}, path.string(), pf.pfctl());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Command failed: Anchor file syntax validation failed: " +
                                     path.string() +
                                     ":2: syntax error\npfctl: Syntax error in config file: pf "
                                     "rules not loaded\n");
  EXPECT_EQ(read_text(path), generate_pf_rules(Config{}));  // the rejected text stays
}

}  // namespace
}  // namespace korvo::killswitch
