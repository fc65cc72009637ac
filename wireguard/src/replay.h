#pragma once
// Sliding window of received transport counters, in a ring of 64-bit words.

#include <array>
#include <cstdint>

namespace korvo::wg {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kWords = 32;
  static constexpr std::uint64_t kWindow = (kWords - 1) * 64;

  // Whether the counter is new and not too far behind; changes nothing.
  bool accepts(std::uint64_t counter) const noexcept {
    if (counter > greatest_) return true;
    if (greatest_ - counter >= kWindow) return false;
    return (ring_[(counter / 64) % kWords] & bit(counter)) == 0;
  }

  // Marks an authenticated counter as seen.
  void mark(std::uint64_t counter) noexcept {
    if (counter > greatest_) {
      const std::uint64_t from = greatest_ / 64, to = counter / 64;
      const std::uint64_t steps = to - from < kWords ? to - from : kWords;
      for (std::uint64_t i = 1; i <= steps; ++i) ring_[(from + i) % kWords] = 0;
      greatest_ = counter;
    }
    ring_[(counter / 64) % kWords] |= bit(counter);
  }

 private:
  static constexpr std::uint64_t bit(std::uint64_t counter) noexcept { return 1ull << (counter % 64); }
  std::array<std::uint64_t, kWords> ring_{};
  std::uint64_t greatest_ = 0;
};

}  // namespace korvo::wg
