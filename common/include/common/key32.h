#pragma once
// A 32-byte key held by value. Copies are deliberate (configurations are plain values), and
// every copy wipes its bytes when destroyed or moved from, so key material does not linger.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvo {

class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  Key32() noexcept { bytes_.fill(0); }
  explicit Key32(std::span<const std::uint8_t, kSize> bytes) noexcept;
  explicit Key32(const std::array<std::uint8_t, kSize>& bytes) noexcept
      : Key32(std::span<const std::uint8_t, kSize>(bytes)) {}
  Key32(const Key32& other) noexcept : bytes_(other.bytes_) {}
  Key32& operator=(const Key32& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  Key32(Key32&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Key32& operator=(Key32&& other) noexcept;
  ~Key32() { wipe(); }

  const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  // Lets engine parameters take the raw bytes: `std::array<std::uint8_t, 32> k = key;`.
  operator const std::array<std::uint8_t, kSize>&() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return kSize; }

  // Constant-time comparison.
  bool operator==(const Key32& other) const noexcept;

  void wipe() noexcept;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace korvo
