#pragma once
// WireGuard interface and peer configuration, built only through the consuming builders
// below, which parse text inputs and check the finished configuration.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/key32.h"
#include "tunnel/errors.h"

namespace korvo {

// One network as written: host bits are kept, nothing is masked.
struct AllowedIp {
  IpAddress ip;
  std::uint8_t prefix = 0;

  // "address/prefix"; errors are Configuration(ValidationFailed).
  static std::expected<AllowedIp, KorvoError> from_str(std::string_view text);
  std::string to_string() const;
  bool operator==(const AllowedIp&) const = default;
};

class PeerConfigBuilder;

struct PeerConfig {
  Key32 public_key;
  // Handed to the engine as is; no builder operation sets it.
  std::optional<Key32> preshared_key;
  std::optional<SocketAddress> endpoint;
  std::vector<AllowedIp> allowed_ips;
  std::optional<std::chrono::nanoseconds> persistent_keepalive;

  // Same as PeerConfigBuilder::from_base64_key.
  static std::expected<PeerConfigBuilder, KorvoError> builder_from_base64(std::string_view key);
  bool operator==(const PeerConfig&) const = default;
};

struct WireGuardConfig {
  std::optional<Key32> private_key;
  std::vector<AllowedIp> address;
  std::vector<IpAddress> dns;
  std::optional<std::uint16_t> mtu;
  std::vector<PeerConfig> peers;

  // Private key present, an address, MTU (if any) in 576..=1500, every peer with an allowed IP;
  // the first failure in that order is returned.
  std::expected<void, KorvoError> validate() const;
  bool operator==(const WireGuardConfig&) const = default;
};

// Every operation consumes the builder (call on an rvalue) and hands back the updated builder
// or an error; on an error everything added so far is dropped.
class WireGuardConfigBuilder {
 public:
  // No private key, no addresses, DNS servers or peers; MTU 1420.
  WireGuardConfigBuilder();

  std::expected<WireGuardConfigBuilder, KorvoError> private_key_from_base64(std::string_view key) &&;
  std::expected<WireGuardConfigBuilder, KorvoError> address_from_str(std::string_view text) &&;
  WireGuardConfigBuilder dns(IpAddress server) &&;
  WireGuardConfigBuilder peer(PeerConfig peer) &&;
  std::expected<WireGuardConfigBuilder, KorvoError> mtu(std::uint16_t mtu) &&;
  std::expected<WireGuardConfig, KorvoError> build() &&;

 private:
  WireGuardConfig config_;
};

class PeerConfigBuilder {
 public:
  static std::expected<PeerConfigBuilder, KorvoError> from_base64_key(std::string_view key);

  std::expected<PeerConfigBuilder, KorvoError> allowed_ip_from_str(std::string_view text) &&;
  // "a.b.c.d:port" or "[v6]:port"; host names are refused.
  std::expected<PeerConfigBuilder, KorvoError> endpoint_from_str(std::string_view text) &&;
  PeerConfigBuilder persistent_keepalive(std::uint64_t seconds) &&;
  std::expected<PeerConfig, KorvoError> build() &&;

 private:
  explicit PeerConfigBuilder(Key32 public_key);
  PeerConfig peer_;
};

}  // namespace korvo
