/*
 * Parses every object entry of urltestdata.json with Url::parse, with or without a base. It checks
 * the failure flag, href, the origin when given, and each component getter. A successful parse
 * must also reparse its own href to the same string. Entries listed in url_skips are excluded by
 * index with a reason.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/test_skip.h"
#include "whatwg/url.h"
#include "wpt_data.h"

namespace korvo::whatwg {
namespace {

struct UrlCase {
  std::size_t index;
  nlohmann::json data;
};

std::vector<UrlCase> url_cases() {
  std::vector<UrlCase> cases;
  const auto all = test::load_wpt("urltestdata.json");
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].is_object()) cases.push_back({i, all[i]});
  return cases;
}

// Cases that cannot pass with libidn2 as the UTS #46 implementation.
const std::map<std::size_t, const char*>& url_skips() {
  static constexpr const char* kSymbol =
      "libidn2 applies the IDNA2008 DISALLOWED status to the symbol U+2603, which UTS #46 keeps valid";
  // Keys are positions in the whole JSON array, the same numbering as UrlCase::index.
  static const std::map<std::size_t, const char*> skips{{536, kSymbol}, {537, kSymbol}};
  return skips;
}

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.data.dump(); }

class UrlTestData : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTestData, Parses) {
  const auto& c = GetParam();
  if (auto it = url_skips().find(c.index); it != url_skips().end()) KORVO_EXCLUDE_CASE(it->second);
  const auto& d = c.data;
  const std::string input = d["input"];
  SCOPED_TRACE("input: " + input);
  std::optional<Url> url;
  // A null base means the input is parsed alone; otherwise the base string is passed as a second
  // argument.
  if (d["base"].is_null()) {
    url = Url::parse(input);
  } else {
    const std::string base = d["base"];
    SCOPED_TRACE("base: " + base);
    url = Url::parse(input, std::string_view(base));
  }
  // value() with a default treats an entry without a "failure" key as an expected success.
  if (d.value("failure", false)) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), d["href"]);
  // origin is compared only when the entry gives one; every other getter is always compared.
  if (d.contains("origin")) {
    EXPECT_EQ(url->origin(), d["origin"]);
  }
  EXPECT_EQ(url->protocol(), d["protocol"]);
  EXPECT_EQ(url->username(), d["username"]);
  EXPECT_EQ(url->password(), d["password"]);
  EXPECT_EQ(url->host(), d["host"]);
  EXPECT_EQ(url->hostname(), d["hostname"]);
  EXPECT_EQ(url->port(), d["port"]);
  EXPECT_EQ(url->pathname(), d["pathname"]);
  EXPECT_EQ(url->search(), d["search"]);
  EXPECT_EQ(url->hash(), d["hash"]);
  // A serialization parses back to itself.
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, ::testing::ValuesIn(url_cases()),
                         [](const auto& info) { return "case_" + std::to_string(info.param.index); });

}  // namespace
}  // namespace korvo::whatwg
