#include "http_bridge/headers.h"

#include <gtest/gtest.h>

namespace korvo::http_bridge {
namespace {

TEST(UnsafeHeader, ForbiddenNamesAndPrefixes) {
  struct Case {
    const char* name;
    bool unsafe;
  };
  const Case cases[] = {
      {"Cookie", true},          {"COOKIE", true},       {"accept-encoding", true}, {"host", true},
      {"origin", true},          {"via", true},          {"Sec-Fetch-Mode", true},  {"sec-", true},
      {"Proxy-Authorization", true}, {"proxy-", true},   {"sec", false},            {"secret", false},
      {"keep-alive", false},     {"user-agent", false},  {"range", false},          {"authorization", false},
      {"proxy", false},          {"x-sec-thing", false},
  };
  for (const auto& c : cases) {
    auto name = parse_header_name(c.name);
    ASSERT_TRUE(name.has_value()) << c.name;
    EXPECT_EQ(is_unsafe_header(*name), c.unsafe) << c.name;
  }
}

TEST(HeaderName, TokenCharactersOnlyFoldedToLowerCase) {
  EXPECT_EQ(parse_header_name("X-Custom_Header!").value(), "x-custom_header!");
  for (const char* bad : {"", "bad name", "colon:", "tab\t", "quote\"", "\xC3\xA9"}) {
    EXPECT_EQ(parse_header_name(bad).error(), "invalid HTTP header name") << bad;
  }
}

TEST(HeaderValue, ControlBytesRefusedButObsTextAllowed) {
  EXPECT_TRUE(check_header_value("a\tb c~").has_value());
  EXPECT_TRUE(check_header_value("\x80\xFF").has_value());
  EXPECT_TRUE(check_header_value("").has_value());
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x7F"),
                          std::string("\x01")}) {
    EXPECT_EQ(check_header_value(bad).error(), "failed to parse header value");
  }
}

TEST(Method, StandardAndExtensionMethodsKeptAsWritten) {
  EXPECT_EQ(parse_method("POST").value(), "POST");
  EXPECT_EQ(parse_method("post").value(), "post");
  EXPECT_EQ(parse_method("PURGE").value(), "PURGE");
  for (const char* bad : {"", "GE T", "GET\n", "(GET)"}) {
    EXPECT_EQ(parse_method(bad).error(), "invalid HTTP method") << bad;
  }
}

TEST(ReasonPhrase, RegisteredOrEmpty) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Utf8Check, ReportsFirstBadSequence) {
  EXPECT_TRUE(check_utf8("plain ascii").has_value());
  EXPECT_TRUE(check_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").has_value());
  EXPECT_EQ(check_utf8("ab\xFF").error(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(check_utf8("\xE2\x82").error(), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(check_utf8("x\xE2\x82x").error(), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_FALSE(check_utf8("\xED\xA0\x80").has_value());  // surrogate
  EXPECT_FALSE(check_utf8("\xC0\xAF").has_value());      // overlong
}

TEST(ResponseHeaders, GroupedByFirstAppearanceKeepingValueOrder) {
  HeaderList raw = {{"set-cookie", "a=1"}, {"content-type", "text/plain"}, {"set-cookie", "b=2"}, {"x", "1"}};
  HeaderList want = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/plain"}, {"x", "1"}};
  EXPECT_EQ(group_response_headers(raw), want);
}

}  // namespace
}  // namespace korvo::http_bridge
