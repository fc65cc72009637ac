#include "http_bridge/scope.h"

#include <gtest/gtest.h>

namespace korvo::http_bridge {
namespace {

using shell::Json;

std::shared_ptr<const Entry> entry(const char* pattern) {
  auto e = read_entry(Json(pattern));
  EXPECT_TRUE(e.has_value()) << pattern << ": " << (e ? "" : e.error());
  return e ? *e : nullptr;
}

bool allowed(const Scope& scope, const char* url) {
  auto parsed = whatwg::Url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return parsed && scope.is_allowed(*parsed);
}

TEST(ScopeEntryReader, StringOrObjectWithUrl) {
  EXPECT_TRUE(read_entry(Json("https://api.example/*")).has_value());
  EXPECT_TRUE(read_entry(Json::parse(R"({"url":"https://api.example/*","other":1})")).has_value());
  for (const char* raw : {"5", "[\"https://api.example/*\"]", "{}", "{\"url\":5}", "null", "true"}) {
    auto r = read_entry(Json::parse(raw));
    ASSERT_FALSE(r.has_value()) << raw;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum EntryRaw") << raw;
  }
}

TEST(ScopeEntryReader, InvalidPatternNamesTheText) {
  auto r = read_entry(Json("https://api.example/("));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("`https://api.example/(` is not a valid URL pattern: ")) << r.error();
}

TEST(ScopeEntryReader, PatternWithoutProtocolIsRefused) {
  // Without a base URL such a pattern would otherwise admit every scheme and host.
  for (const char* text : {"/api/*", "*", "//api.example/*"}) {
    auto r = read_entry(Json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "`" + std::string(text) +
                             "` is not a valid URL pattern: Relative pattern without a base URL");
  }
}

TEST(Scope, WideningOfPathQueryAndFragment) {
  struct Case {
    const char* pattern;
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://api.example", "https://api.example/any/path?q=1#f", true},
      {"https://api.example/", "https://api.example/any/path?q=1#f", true},
      {"https://api.example#frag", "https://api.example/x?y=1#frag", true},
      {"https://api.example#frag", "https://api.example/x?y=1#other", false},
      {"https://api.example/api/*", "https://api.example/api/v3/users", true},
      {"https://api.example/api/*", "https://api.example/other/x", false},
      {"https://api.example/api", "https://api.example/api?x=1#y", true},
      {"https://api.example/api", "https://api.example/api/more", false},
      {"https://api.example/x?a=1", "https://api.example/x?a=1", true},
      {"https://api.example/x?a=1", "https://api.example/x?a=2", false},
      {"https://api.example/x?a=1", "https://api.example/x", false},
      {"https://api.example:443/*", "https://api.example/v3", true},
      {"https://api.example:443/*", "https://api.example:443/v3", true},
  };
  for (const auto& c : cases) {
    Scope scope{{entry(c.pattern)}, {}};
    EXPECT_EQ(allowed(scope, c.url), c.admitted) << c.pattern << " vs " << c.url;
  }
}

// Ways around a scope of https://api.korvo.example/* that must all fail.
TEST(Scope, BypassAttemptsRefused) {
  Scope scope{{entry("https://api.korvo.example/*")}, {}};
  ASSERT_TRUE(allowed(scope, "https://api.korvo.example/v3/users/me"));
  for (const char* url : {
           "https://api.korvo.example.evil.example/v3",
           "https://api.korvo.examplex/v3",
           "https://evil.example/api.korvo.example/v3",
           "https://api.korvo.example:password@evil.example/v3",
           "https://api.korvo.example@evil.example/v3",
           "https://api.korvo.example:443@evil.example/v3",
           "https://api.korvo.example:8443/v3",
           "http://api.korvo.example/v3",
           "https://evil.example/?u=https://api.korvo.example/",
           "https://sub.api.korvo.example/v3",
       }) {
    EXPECT_FALSE(allowed(scope, url)) << url;
  }
}

TEST(Scope, DeniedWinsAndEmptyAllowedRefusesAll) {
  auto api = entry("https://api.example/*");
  auto admin = entry("https://api.example/admin/*");
  Scope empty{{}, {api}};
  EXPECT_FALSE(allowed(empty, "https://api.example/x"));
  Scope both{{api}, {admin}};
  EXPECT_TRUE(allowed(both, "https://api.example/users"));
  EXPECT_FALSE(allowed(both, "https://api.example/admin/x"));
}

}  // namespace
}  // namespace korvo::http_bridge
