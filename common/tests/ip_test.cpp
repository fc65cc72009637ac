#include "common/ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korvo {
namespace {

TEST(IpAddressParse, V4AcceptsOnlyStrictDottedQuads) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},     {"192.0.2.1", true},   {"255.255.255.255", true},
      {"1.2.3.4", true},     {"01.2.3.4", false},   {"1.2.3.04", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},  {"256.1.1.1", false},
      {"1.2.3.4 ", false},   {" 1.2.3.4", false},   {"1..2.3", false},
      {"1.2.3.", false},     {"0x1.2.3.4", false},  {"1.2.3.0004", false},
      {"+1.2.3.4", false},   {"", false},           {"1.2.3.-4", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = IpAddress::parse_v4(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(r->to_string(), text);
    } else {
      EXPECT_EQ(r.error(), "invalid IPv4 address syntax");
    }
  }
}

TEST(IpAddressParse, V6AcceptanceAndRejection) {
  const std::pair<const char*, bool> cases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"0000:0000::0001", true},
      {"::ffff:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"64:ff9b::192.0.2.33", true},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"::1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7", false},
      {"12345::", false},
      {":1::", false},
      {"1:::2", false},
      {"fe80::1%eth0", false},
      {"fe80::1%1", false},
      {"[::1]", false},
      {"::ffff:01.2.3.4", false},
      {"::1.2.3.4:1", false},
      {"1.2.3.4::", false},
      {"1:2:3:4:5:6::1.2.3.4", false},
      {"g::", false},
      {"", false},
      {":", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = IpAddress::parse_v6(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(r.error(), "invalid IPv6 address syntax") << text;
    }
  }
}

TEST(IpAddressParse, EitherFamily) {
  EXPECT_TRUE(IpAddress::parse("192.0.2.1")->is_v4());
  EXPECT_TRUE(IpAddress::parse("2001:db8::1")->is_v6());
  // The embedded IPv4 form stays IPv6.
  EXPECT_TRUE(IpAddress::parse("::ffff:192.0.2.1")->is_v6());
  EXPECT_EQ(IpAddress::parse("vpn.example").error(), "invalid IP address syntax");
  EXPECT_EQ(IpAddress::parse("[2001:db8::1]").error(), "invalid IP address syntax");
}

TEST(IpAddressFormat, Rfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},   // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},         // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:0db8:00aa:0000:0000:0000:0000:0bcd", "2001:db8:aa::bcd"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80:0:0:0:abcd:0:0:0", "fe80::abcd:0:0:0"},
  };
  for (const auto& [in, out] : cases) {
    auto a = IpAddress::parse(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_EQ(a->to_string(), out) << in;
  }
}

TEST(IpAddress, Predicates) {
  EXPECT_TRUE(IpAddress::parse("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_TRUE(IpAddress::parse("127.8.0.1")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
  EXPECT_NE(*IpAddress::parse("0.0.0.0"), *IpAddress::parse("::"));
}

TEST(IpNetworkParse, Table) {
  struct Case {
    const char* text;
    const char* result;  // to_string on success, else the error text
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"192.0.2.77/24", "192.0.2.77/24", true},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"2001:DB8::/32", "2001:db8::/32", true},
      {"::/128", "::/128", true},
      {"10.0.0.0/+8", "10.0.0.0/8", true},
      {"10.0.0.0/08", "10.0.0.0/8", true},
      {"10.0.0.0", "invalid cidr format: 10.0.0.0", false},
      {"10.0.0.0/8/8", "invalid cidr format: 10.0.0.0/8/8", false},
      {"10.0.0/8", "invalid address: 10.0.0", false},
      {"10.0.0.0/", "invalid prefix: cannot parse integer from empty string", false},
      {"10.0.0.0/-1", "invalid prefix: invalid digit found in string", false},
      {"10.0.0.0/300", "invalid prefix: number too large to fit in target type", false},
      {"10.0.0.0/33", "invalid prefix: 33 (max: 32)", false},
      {"::/129", "invalid prefix: 129 (max: 128)", false},
  };
  for (const auto& c : cases) {
    auto r = IpNetwork::parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? r->to_string() : r.error(), c.result) << c.text;
  }
}

TEST(IpNetworkParse, FamilyRestricted) {
  EXPECT_TRUE(IpNetwork::parse_v4("192.0.2.0/24").has_value());
  EXPECT_EQ(IpNetwork::parse_v4("2001:db8::/32").error(), "invalid address: 2001:db8::");
  EXPECT_TRUE(IpNetwork::parse_v6("2001:db8::/32").has_value());
  EXPECT_EQ(IpNetwork::parse_v6("192.0.2.0/24").error(), "invalid address: 192.0.2.0");
}

TEST(IpNetwork, MaskedAndContains) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77/24", "192.0.2.0/24"},   {"192.0.2.77/0", "0.0.0.0/0"},
      {"192.0.2.77/32", "192.0.2.77/32"},  {"192.0.2.255/25", "192.0.2.128/25"},
      {"198.51.100.9/13", "198.48.0.0/13"}, {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IpNetwork::parse(in)->masked().to_string(), out);
  auto net = *IpNetwork::parse("192.0.2.0/24");
  EXPECT_TRUE(net.contains(*IpAddress::parse("192.0.2.200")));
  EXPECT_FALSE(net.contains(*IpAddress::parse("192.0.3.1")));
  EXPECT_FALSE(net.contains(*IpAddress::parse("::ffff:192.0.2.1")));
}

TEST(SocketAddressParse, Table) {
  const std::pair<const char*, const char*> ok[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::]:0", "[::]:0"},
      {"192.0.2.1:65535", "192.0.2.1:65535"},
      {"192.0.2.1:0080", "192.0.2.1:80"},
  };
  for (const auto& [in, out] : ok) {
    auto r = SocketAddress::parse(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(r->to_string(), out);
  }
  const char* bad[] = {"192.0.2.1",       "192.0.2.1:",        "192.0.2.1:65536",
                       "192.0.2.1:+80",   "192.0.2.1:-1",      "2001:db8::1:80",
                       "[2001:db8::1]",   "[192.0.2.1]:80",    "vpn.example:51820",
                       "[fe80::1%2]:80",  "192.0.2.1:80 ",     " 192.0.2.1:80",
                       "[::1]:99999999999999999999"};
  for (const char* text : bad) {
    auto r = SocketAddress::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

TEST(SocketAddress, SockaddrRoundTrip) {
  for (const char* text : {"198.51.100.7:53", "[2001:db8::53]:5353"}) {
    auto a = *SocketAddress::parse(text);
    sockaddr_storage ss{};
    const unsigned len = a.to_sockaddr(ss);
    EXPECT_EQ(len, a.address.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(SocketAddress::from_sockaddr(ss), a) << text;
  }
  auto a = *SocketAddress::parse("192.0.2.1:258");
  sockaddr_storage ss{};
  a.to_sockaddr(ss);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(sin->sin_port, htons(258));
}

TEST(InterfaceName, LetterThenLettersAndDigitsUpToFifteen) {
  for (const char* name : {"utun3", "utun", "en0", "lo0", "bridge100", "abcdefghijklmn5"}) {
    EXPECT_TRUE(is_interface_name(name)) << name;
  }
  for (const char* name : {"", "3utun", "utun*", "utun-3", "utun 3", "utun3\n", "utun3/32",
                           "abcdefghijklmno5", "(if-bound)"}) {
    EXPECT_FALSE(is_interface_name(name)) << name;
  }
  EXPECT_FALSE(is_interface_name(std::string_view("utun3\0x", 7)));
}

}  // namespace
}  // namespace korvo
