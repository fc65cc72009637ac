/*
 * Runs DataUrl::process over every entry of data-urls.json, one parameterized case per array
 * index. Each entry is an array of input, expected MIME serialization and expected body bytes. A
 * null expected MIME means processing must fail.
 */
#include <gtest/gtest.h>

#include "whatwg/data_url.h"
#include "wpt_data.h"

namespace korvo::whatwg {
namespace {

struct DataCase {
  std::size_t index;
  nlohmann::json data;
};

// Lets gtest print the entry's JSON when a case fails, instead of the struct's raw bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.data.dump(); }

std::vector<DataCase> data_cases() {
  std::vector<DataCase> cases;
  const auto all = test::load_wpt("data-urls.json");
  for (std::size_t i = 0; i < all.size(); ++i) cases.push_back({i, all[i]});
  return cases;
}

class DataUrlTestData : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataUrlTestData, Processes) {
  const auto& d = GetParam().data;
  const std::string input = d[0];
  auto result = DataUrl::process(input);
  if (d[1].is_null()) {
    EXPECT_FALSE(result.has_value());
    return;
  }
  ASSERT_TRUE(result.has_value());
  // An empty expected MIME string in the data stands for the default type, so it is compared as
  // "text/plain;charset=US-ASCII".
  const std::string expected_mime = d[1].get<std::string>().empty() ? "text/plain;charset=US-ASCII" : d[1];
  EXPECT_EQ(result->mime_type.serialize(), expected_mime);
  EXPECT_EQ(result->body, d[2].get<std::vector<std::uint8_t>>());
}

INSTANTIATE_TEST_SUITE_P(Wpt, DataUrlTestData, ::testing::ValuesIn(data_cases()),
                         [](const auto& info) { return "case_" + std::to_string(info.param.index); });

}  // namespace
}  // namespace korvo::whatwg
