#pragma once
// Time source of the engine: a monotonic clock for the protocol's timers and the wall clock
// for the handshake's TAI64N timestamps (which must keep rising across restarts).

#include <chrono>
#include <memory>

namespace korvo::wg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time; only differences matter.
  virtual std::chrono::nanoseconds now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// steady_clock and system_clock.
std::shared_ptr<Clock> system_clock();

}  // namespace korvo::wg
