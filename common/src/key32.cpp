#include "common/key32.h"

#include <string.h>

#include <algorithm>

namespace korvo {

Key32::Key32(std::span<const std::uint8_t, kSize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Key32& Key32::operator=(Key32&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

bool Key32::operator==(const Key32& other) const noexcept {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kSize; ++i) diff |= static_cast<std::uint8_t>(bytes_[i] ^ other.bytes_[i]);
  return diff == 0;
}

// explicit_bzero is not optimised away, unlike a plain fill before destruction.
void Key32::wipe() noexcept { explicit_bzero(bytes_.data(), bytes_.size()); }

}  // namespace korvo
