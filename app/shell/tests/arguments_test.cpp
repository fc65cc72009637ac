#include "shell/arguments.h"

#include <gtest/gtest.h>

namespace korvo::shell {
namespace {

TEST(ParseArguments, KeepsRepeatedKeysInOrder) {
  auto args = parse_arguments(R"({"a":1,"b":{"x":[1,{"y":2}]},"a":3})");
  ASSERT_TRUE(args.has_value());
  std::vector<std::pair<std::string, Json>> members(args->get_ref<const Json::object_t&>().begin(),
                                                    args->get_ref<const Json::object_t&>().end());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, 1);
  EXPECT_EQ(members[2].first, "a");
  EXPECT_EQ(members[2].second, 3);
  EXPECT_EQ((*args)["b"]["x"][1]["y"], 2);
  EXPECT_EQ(*find_argument(*args, "a"), 1);
  EXPECT_EQ(find_argument(*args, "missing"), nullptr);
}

TEST(ParseArguments, RefusesMalformedTextWithoutEchoingIt) {
  for (const char* text : {"", "{", R"({"secret":"hunter2")", "[1,]", "{} {}"}) {
    auto r = parse_arguments(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
  }
}

TEST(ReadU32Argument, AcceptsOnlyUnsignedThirtyTwoBitNumbers) {
  struct Case {
    const char* args;
    std::expected<std::uint32_t, std::string> want;
  };
  const Case cases[] = {
      {R"({"rid":7})", 7u},
      {R"({"rid":4294967295})", 4294967295u},
      {R"({"rid":4294967296})",
       std::unexpected("invalid args `rid` for command `fetch_cancel`: invalid value: integer "
                       "`4294967296`, expected u32")},
      {R"({"rid":-1})",
       std::unexpected("invalid args `rid` for command `fetch_cancel`: invalid value: integer `-1`, "
                       "expected u32")},
      {R"({"rid":"7"})",
       std::unexpected("invalid args `rid` for command `fetch_cancel`: invalid type: string, expected u32")},
      {R"({"rid":1.5})",
       std::unexpected("invalid args `rid` for command `fetch_cancel`: invalid type: floating point "
                       "`1.5`, expected u32")},
      {R"({})",
       std::unexpected("invalid args `rid` for command `fetch_cancel`: command fetch_cancel missing "
                       "required key rid")},
  };
  for (const auto& c : cases) {
    auto args = parse_arguments(c.args);
    ASSERT_TRUE(args.has_value());
    auto got = read_u32_argument(*args, "fetch_cancel", "rid");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.args;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.args;
      EXPECT_EQ(got.error().text, c.want.error());
    }
  }
}

}  // namespace
}  // namespace korvo::shell
