#pragma once
// A clock the test moves by hand, for running the protocol's timers in milliseconds.

#include <chrono>

#include "wireguard/clock.h"

namespace korvo::wg::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return mono_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_ + mono_; }
  void advance(std::chrono::nanoseconds d) { mono_ += d; }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }

 private:
  std::chrono::nanoseconds mono_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
};

}  // namespace korvo::wg::testing
