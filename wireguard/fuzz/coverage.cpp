// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc: each call site's address
// is hashed into an 8-bit counter table that libFuzzer reads as its coverage map. This file is
// built without instrumentation.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} register_counters;

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 16;
  ++counters[pc & (kCounters - 1)];
}
