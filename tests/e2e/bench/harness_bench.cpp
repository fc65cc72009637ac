// Time to bring a harness instance up and down again (root only; skipped otherwise).
//   build-*/tests/e2e/e2e_harness_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include "e2e/harness.h"

namespace {

using korvo::e2e::Harness;
using korvo::e2e::HarnessOptions;

void up_down(benchmark::State& state, HarnessOptions options) {
  if (auto reason = korvo::e2e::skip_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  for (auto _ : state) {
    auto h = Harness::up(options);
    if (!h) {
      state.SkipWithError(h.error().c_str());
      return;
    }
    if (auto d = h->down(); !d) {
      state.SkipWithError(d.error().c_str());
      return;
    }
  }
}

void BM_UpDownWithWireGuard(benchmark::State& state) { up_down(state, {}); }
void BM_UpDownNetworkOnly(benchmark::State& state) { up_down(state, {.wireguard = false}); }
void BM_UpDownWithDns(benchmark::State& state) {
  up_down(state, {.wireguard = false, .dns_script = "api.korvovpn.example A 203.0.113.10\n"});
}

BENCHMARK(BM_UpDownWithWireGuard)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpDownNetworkOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpDownWithDns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
