#include "common/json.h"

#include <gtest/gtest.h>

namespace korvo::json {
namespace {

TEST(JsonParseStrict, AcceptsAndKeepsOrder) {
  auto j = parse_strict(R"({"b":1,"a":[true,null,"x"],"c":{"z":0,"y":-2}})");
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(dump(*j), R"({"b":1,"a":[true,null,"x"],"c":{"z":0,"y":-2}})");
}

TEST(JsonParseStrict, RefusalsNeverEchoInput) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"a":2})", "duplicate key in JSON object"},
      {R"({"o":{"k":"secret","k":"x"}})", "duplicate key in JSON object"},
      {R"([{"k":1},{"k":1,"k":2}])", "duplicate key in JSON object"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":1}{})", "trailing characters at line 1 column 8"},
      {"{\"a\":\n secret}", "invalid JSON at line 2 column 2"},
      {R"({"a":)", "unexpected end of JSON input at line 1 column 6"},
      {"", "unexpected end of JSON input at line 1 column 1"},
      {"{\"a\":1,}", "invalid JSON at line 1 column 8"},
      {"/* c */ {}", "invalid JSON at line 1 column 1"},
      {"[1e400]", "invalid JSON"},
      {"\"\xFF\"", "invalid JSON at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) {
    auto j = parse_strict(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_EQ(j.error(), error) << text;
    EXPECT_EQ(j.error().find("secret"), std::string::npos);
  }
}

TEST(JsonParseStrict, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2},{"o":{"k":3},"k":4}])").has_value());
}

TEST(JsonGetters, TypedAccess) {
  auto j = *parse_strict(R"({"mtu":1420,"f":1420.0,"neg":-1,"big":70000,"s":"x","b":true,
      "n":null,"list":["a","b"],"mixed":["a",1]})");
  EXPECT_EQ(get_uint(j, "mtu", 65535).value(), 1420u);
  EXPECT_EQ(get_uint(j, "f", 65535).error(), "invalid type for `f`");
  EXPECT_EQ(get_uint(j, "neg", 65535).error(), "invalid type for `neg`");
  EXPECT_EQ(get_uint(j, "big", 65535).error(), "invalid value for `big`: out of range");
  EXPECT_EQ(get_uint(j, "big", UINT32_MAX).value(), 70000u);
  EXPECT_EQ(get_uint(j, "s", 65535).error(), "invalid type for `s`");
  EXPECT_EQ(get_uint(j, "absent", 65535).error(), "missing field `absent`");
  EXPECT_EQ(get_string(j, "s").value(), "x");
  EXPECT_EQ(get_string(j, "mtu").error(), "invalid type for `mtu`");
  EXPECT_EQ(get_string(j, "n").error(), "invalid type for `n`");
  EXPECT_EQ(get_bool(j, "b").value(), true);
  EXPECT_EQ(get_bool(j, "s").error(), "invalid type for `s`");
  EXPECT_EQ(get_string_list(j, "list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get_string_list(j, "mixed").error(), "invalid type for `mixed`");
  EXPECT_EQ(get_optional_uint(j, "n", 10).value(), std::nullopt);
  EXPECT_EQ(get_optional_uint(j, "absent", 10).value(), std::nullopt);
  EXPECT_EQ(get_optional_uint(j, "f", 65535).error(), "invalid type for `f`");
  EXPECT_EQ(get_optional_uint(j, "mtu", 1000).error(), "invalid value for `mtu`: out of range");
  EXPECT_EQ(get_optional_string(j, "s").value(), "x");
  EXPECT_EQ(get_optional_string(j, "n").value(), std::nullopt);
  EXPECT_EQ(get_optional_string(j, "b").error(), "invalid type for `b`");
}

TEST(JsonDump, CompactAndEscaped) {
  Json j = Json::object();
  j["z"] = "line\n\"q\"";
  j["a"] = Json::array({1, 2});
  j["m"] = nullptr;
  EXPECT_EQ(dump(j), R"({"z":"line\n\"q\"","a":[1,2],"m":null})");
}

}  // namespace
}  // namespace korvo::json
