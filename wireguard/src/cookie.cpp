// mac1/mac2 of handshake messages and the peer's cookie replies. This side never runs a rate
// limiter, so it does not issue cookies or demand mac2 from the peer.

#include <openssl/crypto.h>

#include <cstring>

#include "constants.h"
#include "state.h"

namespace korvo::wg {

namespace {
constexpr std::size_t kMacsSize = 2 * crypto::kMacLength;
}

bool Tunn::State::mac1_valid(std::span<const std::uint8_t> msg) const {
  const std::size_t mac1_at = msg.size() - kMacsSize;
  const crypto::Mac expected = crypto::mac(identity.mac1_key_us, msg.first(mac1_at));
  return CRYPTO_memcmp(expected.data(), msg.data() + mac1_at, crypto::kMacLength) == 0;
}

void Tunn::State::add_macs(std::span<std::uint8_t> msg) {
  const std::size_t mac1_at = msg.size() - kMacsSize;
  const std::size_t mac2_at = mac1_at + crypto::kMacLength;
  const crypto::Mac mac1 = crypto::mac(identity.mac1_key_peer, msg.first(mac1_at));
  std::memcpy(msg.data() + mac1_at, mac1.data(), mac1.size());
  if (cookie && now() - cookie_received < kCookieLifetime - kCookieLatency) {
    const crypto::Mac mac2 = crypto::mac(*cookie, msg.first(mac2_at));
    std::memcpy(msg.data() + mac2_at, mac2.data(), mac2.size());
  } else {
    std::memset(msg.data() + mac2_at, 0, crypto::kMacLength);
  }
  // A cookie reply answers exactly this message: its sender index and mac1.
  last_mac1_index = load_le32(msg.data() + 4);
  last_mac1 = mac1;
}

TunnResult Tunn::State::consume_cookie_reply(std::span<const std::uint8_t> msg) {
  if (msg.size() != kCookieReplySize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  if (!last_mac1_index || load_le32(msg.data() + 4) != *last_mac1_index) {
    return TunnResult::err(WireGuardError::WrongIndex);
  }
  SecretKey key(std::span<const std::uint8_t, kKeyLength>(identity.cookie_key_peer));
  crypto::Mac value;
  if (!crypto::xaead_open(key, msg.subspan<8, crypto::kXNonceLength>(), msg.subspan(32, 32), last_mac1,
                          value.data())) {
    return TunnResult::err(WireGuardError::InvalidAeadTag);
  }
  cookie = value;
  cookie_received = now();
  // One cookie per message: a replayed reply must not refresh it.
  last_mac1_index.reset();
  return TunnResult::done();
}

}  // namespace korvo::wg
