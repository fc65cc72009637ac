#include "tunnel/configuration.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// bytes 0..31 and 100..131
constexpr const char* kPrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPublicKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

std::string validation(const std::string& reason) {
  return "Configuration validation failed: " + reason;
}

TEST(AllowedIpFromStr, AcceptedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.2/32", "10.0.0.2/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.77/24", "192.0.2.77/24"},  // host bits kept as written
      {"10.0.0.0/+24", "10.0.0.0/24"},
      {"10.0.0.0/024", "10.0.0.0/24"},
      {"2001:DB8:0::1/128", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::ffff:192.0.2.1/96", "::ffff:192.0.2.1/96"},
  };
  for (const auto& [text, printed] : cases) {
    auto ip = AllowedIp::from_str(text);
    ASSERT_TRUE(ip.has_value()) << text << ": " << ip.error();
    EXPECT_EQ(ip->to_string(), printed);
  }
  auto v4 = *AllowedIp::from_str("192.0.2.77/24");
  EXPECT_EQ(v4.ip, *IpAddress::parse("192.0.2.77"));
  EXPECT_EQ(v4.prefix, 24);
}

TEST(AllowedIpFromStr, RejectionsInCheckOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.0", "Invalid CIDR format: 10.0.0.0"},
      {"10.0.0.0/8/8", "Invalid CIDR format: 10.0.0.0/8/8"},
      {"", "Invalid CIDR format: "},
      // A bad address is reported before a bad prefix.
      {"10.0.0/abc", "Invalid IP: 10.0.0"},
      {"01.0.0.0/8", "Invalid IP: 01.0.0.0"},
      {" 10.0.0.0/8", "Invalid IP:  10.0.0.0"},
      {"[::1]/128", "Invalid IP: [::1]"},
      {"fe80::1%eth0/64", "Invalid IP: fe80::1%eth0"},
      {"host.example/32", "Invalid IP: host.example"},
      {"/24", "Invalid IP: "},
      {"10.0.0.0/", "Invalid CIDR: "},
      {"10.0.0.0/+", "Invalid CIDR: +"},
      {"10.0.0.0/-1", "Invalid CIDR: -1"},
      {"10.0.0.0/ 8", "Invalid CIDR:  8"},
      {"10.0.0.0/8 ", "Invalid CIDR: 8 "},
      {"10.0.0.0/300", "Invalid CIDR: 300"},
      {"10.0.0.0/256", "Invalid CIDR: 256"},
      {"10.0.0.0/33", "Invalid CIDR: 33 (max: 32)"},
      {"10.0.0.0/+033", "Invalid CIDR: 33 (max: 32)"},
      {"10.0.0.0/255", "Invalid CIDR: 255 (max: 32)"},
      {"2001:db8::/129", "Invalid CIDR: 129 (max: 128)"},
  };
  for (const auto& [text, reason] : cases) {
    auto ip = AllowedIp::from_str(text);
    ASSERT_FALSE(ip.has_value()) << text;
    EXPECT_EQ(ip.error(), KorvoError(ConfigurationError::ValidationFailed{reason})) << text;
    EXPECT_EQ(ip.error().to_string(), validation(reason));
  }
}

TEST(KeyDecoding, PrivateAndPublicTexts) {
  struct Case {
    const char* text;
    const char* private_error;  // nullptr: accepted
    const char* public_error;
  };
  const Case cases[] = {
      {kPrivateKey, nullptr, nullptr},
      // The trailing "=" is required: invalid base64, not a length error.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "Invalid base64 private key",
       "Invalid base64 public key"},
      // Non-zero leftover bits in the last symbol.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "Invalid base64 private key",
       "Invalid base64 public key"},
      {"not base64!", "Invalid base64 private key", "Invalid base64 public key"},
      {"", "Private key must be 32 bytes", "Public key must be 32 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAA==", "Private key must be 32 bytes", "Public key must be 32 bytes"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", "Private key must be 32 bytes",
       "Public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto b = WireGuardConfigBuilder().private_key_from_base64(c.text);
    auto p = PeerConfigBuilder::from_base64_key(c.text);
    auto same = PeerConfig::builder_from_base64(c.text);
    if (!c.private_error) {
      EXPECT_TRUE(b.has_value()) << c.text;
      EXPECT_TRUE(p.has_value()) << c.text;
      EXPECT_TRUE(same.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(b.has_value()) << c.text;
    ASSERT_FALSE(p.has_value()) << c.text;
    ASSERT_FALSE(same.has_value()) << c.text;
    EXPECT_EQ(b.error(), KorvoError(ConfigurationError::InvalidKey{c.private_error}));
    EXPECT_EQ(p.error(), KorvoError(ConfigurationError::InvalidKey{c.public_error}));
    EXPECT_EQ(same.error(), p.error());
    EXPECT_EQ(p.error().to_string(), std::string("Invalid key format: ") + c.public_error);
  }
}

TEST(KeyDecoding, ErrorsNeverCarryTheKey) {
  auto b = WireGuardConfigBuilder().private_key_from_base64("c2VjcmV0LWtleS10ZXh0");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().debug_string().find("c2Vj"), std::string::npos);
  EXPECT_EQ(b.error().to_string().find("c2Vj"), std::string::npos);
}

TEST(WireGuardConfigBuilder, MtuBounds) {
  const std::pair<std::uint16_t, bool> cases[] = {
      {576, true}, {1500, true}, {1420, true}, {575, false}, {1501, false}, {0, false}, {65535, false},
  };
  for (const auto& [mtu, ok] : cases) {
    auto b = WireGuardConfigBuilder().mtu(mtu);
    ASSERT_EQ(b.has_value(), ok) << mtu;
    if (!ok) {
      EXPECT_EQ(b.error().to_string(),
                validation("Invalid MTU: " + std::to_string(mtu) + " (must be between 576-1500)"));
    }
  }
}

TEST(PeerConfigBuilder, EndpointSyntax) {
  const std::pair<const char*, const char*> accepted[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"192.0.2.1:0", "192.0.2.1:0"},
      {"192.0.2.1:65535", "192.0.2.1:65535"},
  };
  for (const auto& [text, printed] : accepted) {
    auto p = std::move(*PeerConfigBuilder::from_base64_key(kPublicKey)).endpoint_from_str(text);
    ASSERT_TRUE(p.has_value()) << text;
    auto peer = std::move(*std::move(*p).allowed_ip_from_str("0.0.0.0/0")).build();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->endpoint->to_string(), printed);
  }
  const char* rejected[] = {"vpn.korvovpn.example:51820", "2001:db8::1:51820", "192.0.2.1",
                            "192.0.2.1:65536", "192.0.2.1:", "[2001:db8::1]", " 192.0.2.1:51820",
                            "192.0.2.1:+1"};
  for (const char* text : rejected) {
    auto p = std::move(*PeerConfigBuilder::from_base64_key(kPublicKey)).endpoint_from_str(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error(),
              KorvoError(ConfigurationError::ValidationFailed{std::string("Invalid endpoint: ") + text}));
  }
}

TEST(PeerConfigBuilder, BuildsInTheManagersOrder) {
  auto b = PeerConfig::builder_from_base64(kPublicKey);
  ASSERT_TRUE(b.has_value());
  b = std::move(*b).endpoint_from_str("198.51.100.1:51820");
  ASSERT_TRUE(b.has_value());
  b = std::move(*b).persistent_keepalive(25);
  b = std::move(*b).allowed_ip_from_str("0.0.0.0/0");
  ASSERT_TRUE(b.has_value());
  b = std::move(*b).allowed_ip_from_str("::/0");
  ASSERT_TRUE(b.has_value());
  auto peer = std::move(*b).build();
  ASSERT_TRUE(peer.has_value()) << peer.error();
  std::array<std::uint8_t, 32> expected_key{};
  for (std::size_t i = 0; i < 32; ++i) expected_key[i] = static_cast<std::uint8_t>(100 + i);
  EXPECT_EQ(peer->public_key.bytes(), expected_key);
  EXPECT_FALSE(peer->preshared_key.has_value());
  EXPECT_EQ(peer->persistent_keepalive, std::chrono::nanoseconds(25s));
  ASSERT_EQ(peer->allowed_ips.size(), 2u);
  EXPECT_EQ(peer->allowed_ips[0].to_string(), "0.0.0.0/0");
  EXPECT_EQ(peer->allowed_ips[1].to_string(), "::/0");

  // A second endpoint replaces the first; a later keepalive likewise.
  auto replaced = std::move(*PeerConfigBuilder::from_base64_key(kPublicKey))
                      .endpoint_from_str("192.0.2.1:1")
                      .value()
                      .endpoint_from_str("192.0.2.2:2")
                      .value()
                      .persistent_keepalive(10)
                      .persistent_keepalive(0)
                      .allowed_ip_from_str("10.0.0.0/8")
                      .value()
                      .build()
                      .value();
  EXPECT_EQ(replaced.endpoint->to_string(), "192.0.2.2:2");
  EXPECT_EQ(replaced.persistent_keepalive, std::chrono::nanoseconds(0));
}

TEST(PeerConfigBuilder, PeerNeedsAnAllowedIpButNothingElse) {
  auto none = std::move(*PeerConfigBuilder::from_base64_key(kPublicKey)).build();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), KorvoError(ConfigurationError::MissingRequired{"allowed_ips"}));
  EXPECT_EQ(none.error().to_string(), "Missing required field: allowed_ips");

  auto bare = std::move(*PeerConfigBuilder::from_base64_key(kPublicKey))
                  .allowed_ip_from_str("10.0.0.0/8")
                  .value()
                  .build();
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->endpoint.has_value());
  EXPECT_FALSE(bare->persistent_keepalive.has_value());
}

PeerConfig make_peer() {
  return std::move(*PeerConfigBuilder::from_base64_key(kPublicKey))
      .allowed_ip_from_str("0.0.0.0/0")
      .value()
      .build()
      .value();
}

TEST(WireGuardConfigBuilder, FullConfiguration) {
  auto b = WireGuardConfigBuilder().private_key_from_base64(kPrivateKey);
  ASSERT_TRUE(b.has_value());
  b = std::move(*b).address_from_str("10.64.0.2/32");
  ASSERT_TRUE(b.has_value());
  b = std::move(*b).address_from_str("fd00::2/128");
  ASSERT_TRUE(b.has_value());
  b = std::move(*b)
          .dns(*IpAddress::parse("198.51.100.53"))
          .dns(*IpAddress::parse("2001:db8::53"))
          .peer(make_peer());
  b = std::move(*b).mtu(1380);
  ASSERT_TRUE(b.has_value());
  auto config = std::move(*b).build();
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_TRUE(config->private_key.has_value());
  EXPECT_EQ(config->private_key->bytes()[31], 31);
  ASSERT_EQ(config->address.size(), 2u);
  EXPECT_EQ(config->address[1].to_string(), "fd00::2/128");
  ASSERT_EQ(config->dns.size(), 2u);
  EXPECT_EQ(config->dns[0].to_string(), "198.51.100.53");
  EXPECT_EQ(config->mtu, 1380);
  ASSERT_EQ(config->peers.size(), 1u);

  // A copy is a full, independent value.
  WireGuardConfig copy = *config;
  EXPECT_EQ(copy, *config);
  copy.peers[0].allowed_ips.clear();
  EXPECT_EQ(config->peers[0].allowed_ips.size(), 1u);
}

TEST(WireGuardConfigBuilder, DefaultsAndPeerlessConfiguration) {
  auto config = WireGuardConfigBuilder()
                    .private_key_from_base64(kPrivateKey)
                    .value()
                    .address_from_str("10.64.0.2/32")
                    .value()
                    .build();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->mtu, 1420);
  EXPECT_TRUE(config->peers.empty());
  EXPECT_TRUE(config->dns.empty());
}

TEST(WireGuardConfigBuilder, BadAddressIsRefusedWhenAdded) {
  auto b = WireGuardConfigBuilder().address_from_str("10.64.0.2");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), validation("Invalid CIDR format: 10.64.0.2"));
}

TEST(WireGuardConfigValidate, FirstFailureWins) {
  const auto key = WireGuardConfigBuilder()
                       .private_key_from_base64(kPrivateKey)
                       .value()
                       .address_from_str("10.0.0.2/32")
                       .value()
                       .build()
                       .value();
  PeerConfig no_ips = make_peer();
  no_ips.allowed_ips.clear();

  struct Case {
    const char* name;
    WireGuardConfig config;
    std::optional<KorvoError> error;
  };
  auto with = [&](auto change) {
    WireGuardConfig c = key;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"valid", key, std::nullopt},
      {"everything wrong",
       with([&](WireGuardConfig& c) {
         c.private_key.reset();
         c.address.clear();
         c.mtu = 100;
         c.peers = {no_ips};
       }),
       KorvoError(ConfigurationError::MissingPrivateKey{})},
      {"no address, bad mtu",
       with([&](WireGuardConfig& c) {
         c.address.clear();
         c.mtu = 100;
       }),
       KorvoError(ConfigurationError::MissingRequired{"address"})},
      {"bad mtu before peers",
       with([&](WireGuardConfig& c) {
         c.mtu = 1501;
         c.peers = {no_ips};
       }),
       KorvoError(ConfigurationError::ValidationFailed{"Invalid MTU: 1501 (must be between 576-1500)"})},
      {"no mtu at all", with([](WireGuardConfig& c) { c.mtu.reset(); }), std::nullopt},
      {"second peer without allowed ips",
       with([&](WireGuardConfig& c) { c.peers = {make_peer(), no_ips}; }),
       KorvoError(ConfigurationError::MissingRequired{"allowed_ips"})},
  };
  for (const auto& c : cases) {
    auto r = c.config.validate();
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug_string();
    }
  }
}

}  // namespace
}  // namespace korvo
