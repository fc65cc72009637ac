#include <gtest/gtest.h>

#include "whatwg/url.h"

namespace korvo::whatwg {
namespace {

struct HostCase {
  const char* input;
  HostKind kind;
  const char* hostname;
};

TEST(Url, ReportsHostKind) {
  const HostCase cases[] = {
      {"https://Example.COM/a", HostKind::domain, "example.com"},
      {"http://192.0.2.1/", HostKind::ipv4, "192.0.2.1"},
      {"http://0xC0.0.2.1/", HostKind::ipv4, "192.0.2.1"},
      {"http://[2001:DB8:0:0::1]/", HostKind::ipv6, "[2001:db8::1]"},
      {"foo://Opaque.Host/", HostKind::opaque, "Opaque.Host"},
      {"file:///etc/hosts", HostKind::empty, ""},
      {"file://localhost/etc/hosts", HostKind::empty, ""},
      {"mailto:someone@example.com", HostKind::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->hostname(), c.hostname);
  }
}

TEST(Url, DefaultPortIsDropped) {
  auto url = Url::parse("HTTPS://api.example:443/v3/?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->port_number().has_value());
  EXPECT_EQ(url->href(), "https://api.example/v3/?q#f");

  auto other = Url::parse("https://api.example:8443/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->port_number(), 8443);
  EXPECT_EQ(other->host(), "api.example:8443");
}

TEST(Url, RefusesInvalidInput) {
  for (const char* input : {"", "no scheme", "https://", "http://exa mple.com/", "https://example.com:65536/",
                            "http://[2001:db8::1/", "http://300.0.0.1/", "https://ex%41mple.com%/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(Url::parse(input).has_value());
  }
}

TEST(Url, ResolvesAgainstBase) {
  auto url = Url::parse("../b?x", std::string_view("https://example.com/a/c/d"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://example.com/a/b?x");
  // A base that does not parse fails the whole parse.
  EXPECT_FALSE(Url::parse("b", std::string_view("not a url")).has_value());
}

TEST(Url, OriginSerialization) {
  EXPECT_EQ(Url::parse("https://example.com:8443/x")->origin(), "https://example.com:8443");
  EXPECT_EQ(Url::parse("data:text/plain,x")->origin(), "null");
  EXPECT_EQ(Url::parse("file:///tmp/x")->origin(), "null");
  EXPECT_EQ(Url::parse("blob:https://example.com/uuid")->origin(), "https://example.com");
  EXPECT_EQ(Url::parse("blob:data:x")->origin(), "null");
}

TEST(Url, InternationalDomainsBecomeAscii) {
  auto url = Url::parse("https://BÜCHER.example/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "xn--bcher-kva.example");
  // An A-label that does not decode is refused.
  EXPECT_FALSE(Url::parse("https://xn--a.example/").has_value());
}

}  // namespace
}  // namespace korvo::whatwg
