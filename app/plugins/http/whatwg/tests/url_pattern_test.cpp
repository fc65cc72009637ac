#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "whatwg/url_pattern.h"

namespace korvo::whatwg {
namespace {

UrlPattern make(const std::string& text) {
  auto p = UrlPattern::create(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error());
  return *p;
}

TEST(UrlPattern, ConstructorStringComponents) {
  auto init = UrlPattern::parse_constructor_string("https://api.example/v3/list?x=:y#top");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->protocol, "https");
  EXPECT_EQ(init->hostname, "api.example");
  EXPECT_EQ(init->port, "");
  EXPECT_EQ(init->pathname, "/v3/list");
  EXPECT_EQ(init->search, "x=:y");
  EXPECT_EQ(init->hash, "top");
  EXPECT_FALSE(init->username.has_value());

  // After a wildcard or a group, '?' is a modifier and not the query's start.
  auto modifier = UrlPattern::parse_constructor_string("https://api.example/v3/*?x");
  ASSERT_TRUE(modifier);
  EXPECT_EQ(modifier->pathname, "/v3/*?x");
  EXPECT_FALSE(modifier->search.has_value());

  // A fragment without a query pins the query and the path of a special scheme.
  auto fragment_only = UrlPattern::parse_constructor_string("https://api.example#f");
  ASSERT_TRUE(fragment_only);
  EXPECT_EQ(fragment_only->pathname, "/");
  EXPECT_EQ(fragment_only->search, "");
}

TEST(UrlPattern, MatchesParsedUrlsLikeStrings) {
  const auto pattern = make("https://api.example/v3/:resource/*");
  struct Case {
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://api.example/v3/accounts/1", true},
      {"https://API.EXAMPLE:443/v3/accounts/", true},
      {"https://api.example/v3/accounts", false},
      {"http://api.example/v3/accounts/1", false},
      {"https://api.example:8443/v3/accounts/1", false},
      {"https://api.example/v3/%61/b", true},
      {"https://user@api.example/v3/a/b", true},
      {"https://api.example.evil.example/v3/a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(pattern.test(*url), c.matches);
    EXPECT_EQ(pattern.test(std::string(c.url)).value(), c.matches);
  }
}

TEST(UrlPattern, DefaultPortIsEmpty) {
  const auto pattern = make("https://api.example:443/*");
  EXPECT_EQ(pattern.port(), "");
  EXPECT_TRUE(pattern.test(*Url::parse("https://api.example/x")));
  EXPECT_TRUE(pattern.test(*Url::parse("https://api.example:443/x")));
}

TEST(UrlPattern, ExecReportsGroups) {
  const auto pattern = make("https://:sub.example/items/:id(\\d+){/:rest}?");
  auto result = pattern.exec(*Url::parse("https://www.example/items/42"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->inputs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(result->inputs[0]), "https://www.example/items/42");
  EXPECT_EQ(result->hostname.groups, (decltype(result->hostname.groups){{"sub", "www"}}));
  ASSERT_EQ(result->pathname.groups.size(), 2u);
  EXPECT_EQ(result->pathname.groups[0].first, "id");
  EXPECT_EQ(result->pathname.groups[0].second, "42");
  EXPECT_EQ(result->pathname.groups[1].first, "rest");
  EXPECT_FALSE(result->pathname.groups[1].second.has_value());
  EXPECT_TRUE(pattern.has_regexp_groups());
  EXPECT_FALSE(pattern.exec(*Url::parse("https://www.example/items/x")).has_value());
}

TEST(UrlPattern, ConstructionErrors) {
  const char* bad[] = {
      "https://api.example/(",        // unbalanced regexp group
      "https://api.example/(a(b))",   // capturing group inside a group
      "https://api.example/:a/:a",    // duplicate name
      "https://api.example/([a)",     // regexp that does not compile
      "https://bad host/",            // hostname the URL parser refuses
      "/relative/without/base",       // no protocol and no base URL
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto p = UrlPattern::create(std::string(text));
    ASSERT_FALSE(p.has_value());
    EXPECT_FALSE(p.error().empty());
  }
  UrlPatternInit init;
  init.pathname = "/x";
  EXPECT_FALSE(UrlPattern::create(init, std::string("https://example.com/")).has_value());
}

TEST(UrlPattern, DictionaryInputWithBaseIsAnError) {
  const auto pattern = make("https://example.com/*");
  UrlPatternInit init;
  init.pathname = "/x";
  EXPECT_FALSE(pattern.test(init, std::string("https://example.com/")).has_value());
  EXPECT_FALSE(pattern.exec(init, std::string("https://example.com/")).has_value());
  // An unparsable URL string is simply no match.
  EXPECT_EQ(pattern.test(std::string("https://exa mple.com/")).value(), false);
}

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  auto p = UrlPattern::create(std::string("https://example.com/Api?Q#F"), UrlPatternOptions{.ignore_case = true});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->test(*Url::parse("https://example.com/aPI?q#f")));
  auto strict = make("https://example.com/Api?Q#F");
  EXPECT_FALSE(strict.test(*Url::parse("https://example.com/aPI?q#f")));
}

// Copies share the compiled code; any number of threads may match at once.
TEST(UrlPattern, ConcurrentMatchingOnSharedCopies) {
  std::optional<UrlPattern> original = make("https://api.example/v3/:name([a-z]+)/*");
  const UrlPattern shared = *original;
  original.reset();
  const auto yes = *Url::parse("https://api.example/v3/accounts/1");
  const auto no = *Url::parse("https://api.example/v3/123/1");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!shared.test(yes) || shared.test(no)) ++wrong;
        auto r = shared.exec(yes);
        if (!r || r->pathname.groups[0].second != "accounts") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvo::whatwg
