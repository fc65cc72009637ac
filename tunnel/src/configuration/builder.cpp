#include <string.h>

#include <vector>

#include "common/base64.h"
#include "common/decimal.h"
#include "tunnel/configuration.h"

namespace korvo {

namespace {

constexpr std::uint16_t kMinMtu = 576;
constexpr std::uint16_t kMaxMtu = 1500;
constexpr std::uint16_t kDefaultMtu = 1420;

KorvoError validation_failed(std::string reason) {
  return ConfigurationError::ValidationFailed{std::move(reason)};
}

KorvoError invalid_mtu(std::uint16_t mtu) {
  return validation_failed("Invalid MTU: " + std::to_string(mtu) + " (must be between 576-1500)");
}

enum class KeyRole { Private, Public };

// Strict base64 of exactly 32 bytes; the decoded copy is wiped whatever the outcome.
std::expected<Key32, KorvoError> decode_key(std::string_view text, KeyRole role) {
  auto decoded = base64_decode(text);
  if (!decoded) {
    return std::unexpected(KorvoError(ConfigurationError::InvalidKey{
        role == KeyRole::Private ? "Invalid base64 private key" : "Invalid base64 public key"}));
  }
  std::vector<std::uint8_t> bytes = std::move(*decoded);
  if (bytes.size() != Key32::kSize) {
    // An empty decode has no buffer: explicit_bzero must not get a null pointer.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    return std::unexpected(KorvoError(ConfigurationError::InvalidKey{
        role == KeyRole::Private ? "Private key must be 32 bytes" : "Public key must be 32 bytes"}));
  }
  Key32 key(std::span<const std::uint8_t, Key32::kSize>(bytes.data(), Key32::kSize));
  explicit_bzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace

std::expected<AllowedIp, KorvoError> AllowedIp::from_str(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::unexpected(validation_failed("Invalid CIDR format: " + std::string(text)));
  const std::string_view ip_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);

  auto ip = IpAddress::parse(ip_text);
  if (!ip) return std::unexpected(validation_failed("Invalid IP: " + std::string(ip_text)));

  auto prefix = parse_decimal<std::uint8_t>(prefix_text);
  if (!prefix) return std::unexpected(validation_failed("Invalid CIDR: " + std::string(prefix_text)));

  const unsigned max = ip->is_v4() ? 32 : 128;
  if (*prefix > max) {
    return std::unexpected(validation_failed("Invalid CIDR: " + std::to_string(*prefix) +
                                             " (max: " + std::to_string(max) + ")"));
  }
  return AllowedIp{*ip, *prefix};
}

std::string AllowedIp::to_string() const { return ip.to_string() + "/" + std::to_string(prefix); }

std::expected<void, KorvoError> WireGuardConfig::validate() const {
  if (!private_key) return std::unexpected(KorvoError(ConfigurationError::MissingPrivateKey{}));
  if (address.empty())
    return std::unexpected(KorvoError(ConfigurationError::MissingRequired{"address"}));
  if (mtu && (*mtu < kMinMtu || *mtu > kMaxMtu)) return std::unexpected(invalid_mtu(*mtu));
  for (const auto& p : peers) {
    if (p.allowed_ips.empty())
      return std::unexpected(KorvoError(ConfigurationError::MissingRequired{"allowed_ips"}));
  }
  return {};
}

// WireGuardConfigBuilder

WireGuardConfigBuilder::WireGuardConfigBuilder() { config_.mtu = kDefaultMtu; }

std::expected<WireGuardConfigBuilder, KorvoError> WireGuardConfigBuilder::private_key_from_base64(
    std::string_view key) && {
  auto decoded = decode_key(key, KeyRole::Private);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  config_.private_key = std::move(*decoded);
  return std::move(*this);
}

std::expected<WireGuardConfigBuilder, KorvoError> WireGuardConfigBuilder::address_from_str(
    std::string_view text) && {
  auto ip = AllowedIp::from_str(text);
  if (!ip) return std::unexpected(std::move(ip.error()));
  config_.address.push_back(*ip);
  return std::move(*this);
}

WireGuardConfigBuilder WireGuardConfigBuilder::dns(IpAddress server) && {
  config_.dns.push_back(server);
  return std::move(*this);
}

WireGuardConfigBuilder WireGuardConfigBuilder::peer(PeerConfig peer) && {
  config_.peers.push_back(std::move(peer));
  return std::move(*this);
}

std::expected<WireGuardConfigBuilder, KorvoError> WireGuardConfigBuilder::mtu(std::uint16_t mtu) && {
  if (mtu < kMinMtu || mtu > kMaxMtu) return std::unexpected(invalid_mtu(mtu));
  config_.mtu = mtu;
  return std::move(*this);
}

std::expected<WireGuardConfig, KorvoError> WireGuardConfigBuilder::build() && {
  if (auto ok = config_.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(config_);
}

// PeerConfigBuilder

std::expected<PeerConfigBuilder, KorvoError> PeerConfig::builder_from_base64(std::string_view key) {
  return PeerConfigBuilder::from_base64_key(key);
}

PeerConfigBuilder::PeerConfigBuilder(Key32 public_key) { peer_.public_key = std::move(public_key); }

std::expected<PeerConfigBuilder, KorvoError> PeerConfigBuilder::from_base64_key(std::string_view key) {
  auto decoded = decode_key(key, KeyRole::Public);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return PeerConfigBuilder(std::move(*decoded));
}

std::expected<PeerConfigBuilder, KorvoError> PeerConfigBuilder::allowed_ip_from_str(
    std::string_view text) && {
  auto ip = AllowedIp::from_str(text);
  if (!ip) return std::unexpected(std::move(ip.error()));
  peer_.allowed_ips.push_back(*ip);
  return std::move(*this);
}

std::expected<PeerConfigBuilder, KorvoError> PeerConfigBuilder::endpoint_from_str(
    std::string_view text) && {
  auto endpoint = SocketAddress::parse(text);
  if (!endpoint) return std::unexpected(validation_failed("Invalid endpoint: " + std::string(text)));
  peer_.endpoint = *endpoint;
  return std::move(*this);
}

PeerConfigBuilder PeerConfigBuilder::persistent_keepalive(std::uint64_t seconds) && {
  // Saturates instead of overflowing: no real interval comes near 292 years.
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::nanoseconds::max())
                                     .count());
  peer_.persistent_keepalive =
      seconds > kMaxSeconds ? std::chrono::nanoseconds::max()
                            : std::chrono::nanoseconds(std::chrono::seconds(seconds));
  return std::move(*this);
}

std::expected<PeerConfig, KorvoError> PeerConfigBuilder::build() && {
  if (peer_.allowed_ips.empty())
    return std::unexpected(KorvoError(ConfigurationError::MissingRequired{"allowed_ips"}));
  return std::move(peer_);
}

}  // namespace korvo
