// Scope checks run on every bridge request: URL parsing plus one pattern
// test per scope entry.
#include <benchmark/benchmark.h>

#include "whatwg/data_url.h"
#include "whatwg/url_pattern.h"

using namespace korvo::whatwg;

// Times Url::parse on a URL with a path, query and fragment; DoNotOptimize keeps the result so the
// parse is not optimized away.
static void BM_UrlParse(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("https://api.korvovpn.example/v3/accounts/me/devices?limit=10#top");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_UrlParse);

// Same measurement with non-ASCII UTF-8 bytes in the host, so the parse takes the per-label
// libidn2 route in host.cpp instead of the ASCII-only shortcut.
static void BM_UrlParseIdn(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("https://b\xc3\xbc" "cher.example/x");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_UrlParseIdn);

// Times creating a pattern from a constructor string, compiling each component's regular
// expression, on every iteration.
static void BM_PatternCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto p = UrlPattern::create(std::string("https://api.korvovpn.example/v3/*"));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PatternCompile);

// Setup runs outside the timed loop; search and hash are set to "*" so any query or fragment is
// accepted, and only test() on an already parsed URL is timed.
static void BM_PatternTestParsedUrl(benchmark::State& state) {
  UrlPatternInit init = *UrlPattern::parse_constructor_string("https://api.korvovpn.example/v3/*");
  init.search = "*";
  init.hash = "*";
  const auto pattern = *UrlPattern::create(init);
  const auto url = *Url::parse("https://api.korvovpn.example/v3/accounts/me/devices?limit=10");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(url));
}
BENCHMARK(BM_PatternTestParsedUrl);

// Times exec() on a pattern with named groups, one limited by a custom regular expression, and a
// trailing wildcard, so building the group results is included.
static void BM_PatternExecGroups(benchmark::State& state) {
  const auto pattern = *UrlPattern::create(std::string("https://:sub.example/items/:id(\\d+)/*"));
  const auto url = *Url::parse("https://www.example/items/42/details");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.exec(url));
}
BENCHMARK(BM_PatternExecGroups);

// A 4096-character base64 body decodes to 3072 bytes; the URL is parsed once, so each iteration
// times the prefix split, percent-decoding, base64 decoding and MIME parsing.
static void BM_DataUrlBase64(benchmark::State& state) {
  const std::string text = "data:application/octet-stream;base64," + std::string(4096, 'A');
  const auto url = *Url::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(DataUrl::process(url));
}
BENCHMARK(BM_DataUrlBase64);

BENCHMARK_MAIN();
