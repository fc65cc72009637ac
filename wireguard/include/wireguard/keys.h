#pragma once
// Curve25519 keys of the WireGuard engine. Every copy of secret key material lives in a
// SecretKey, which wipes itself on destruction and on move, and is never copied implicitly.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvo::wg {

inline constexpr std::size_t kKeyLength = 32;

class SecretKey {
 public:
  SecretKey() noexcept { bytes_.fill(0); }
  explicit SecretKey(std::span<const std::uint8_t, kKeyLength> bytes) noexcept;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;

  // A deliberate second copy (the engine keeps its own copy of the caller's keys).
  SecretKey clone() const { return SecretKey(std::span<const std::uint8_t, kKeyLength>(bytes_)); }

  // 32 random bytes from the operating system's generator.
  static SecretKey generate();
  // Strict base64 of exactly 32 bytes; absent otherwise.
  static std::optional<SecretKey> from_base64(std::string_view text);

  std::span<const std::uint8_t, kKeyLength> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, kKeyLength> mutable_bytes() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return kKeyLength; }

  // Constant-time comparison.
  bool operator==(const SecretKey& other) const noexcept;

  void wipe() noexcept;

 private:
  std::array<std::uint8_t, kKeyLength> bytes_;
};

struct PublicKey {
  std::array<std::uint8_t, kKeyLength> bytes{};

  PublicKey() = default;
  explicit PublicKey(std::span<const std::uint8_t, kKeyLength> b) { std::copy(b.begin(), b.end(), bytes.begin()); }

  // The X25519 public key of a private key (the scalar is clamped as X25519 requires).
  static PublicKey from_secret(const SecretKey& secret);
  static std::optional<PublicKey> from_base64(std::string_view text);
  std::string to_base64() const;

  const std::uint8_t* data() const noexcept { return bytes.data(); }
  bool operator==(const PublicKey&) const = default;
};

struct KeyPair {
  SecretKey secret;
  PublicKey public_key;
};

// A fresh Curve25519 key pair.
KeyPair generate_key_pair();

}  // namespace korvo::wg
