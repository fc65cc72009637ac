#include "wireguard/keys.h"

#include <openssl/crypto.h>

#include "common/base64.h"
#include "crypto.h"

namespace korvo::wg {

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyLength> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { wipe(); }

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void SecretKey::wipe() noexcept { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SecretKey::operator==(const SecretKey& other) const noexcept {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kKeyLength) == 0;
}

SecretKey SecretKey::generate() {
  SecretKey key;
  crypto::random_bytes(key.mutable_bytes());
  return key;
}

std::optional<SecretKey> SecretKey::from_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::optional<SecretKey> key;
  if (decoded->size() == kKeyLength) key.emplace(std::span<const std::uint8_t, kKeyLength>(decoded->data(), kKeyLength));
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

PublicKey PublicKey::from_secret(const SecretKey& secret) { return crypto::x25519_public(secret); }

std::optional<PublicKey> PublicKey::from_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded || decoded->size() != kKeyLength) return std::nullopt;
  return PublicKey(std::span<const std::uint8_t, kKeyLength>(decoded->data(), kKeyLength));
}

std::string PublicKey::to_base64() const { return base64_encode(bytes.data(), bytes.size()); }

KeyPair generate_key_pair() {
  KeyPair pair{SecretKey::generate(), {}};
  // Store the clamped scalar, as key generators conventionally do.
  pair.secret.data()[0] &= 248;
  pair.secret.data()[31] &= 127;
  pair.secret.data()[31] |= 64;
  pair.public_key = PublicKey::from_secret(pair.secret);
  return pair;
}

}  // namespace korvo::wg
