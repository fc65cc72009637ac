#include <gtest/gtest.h>

#include "http_bridge/client_builder.h"
#include "http_bridge/dns_resolver.h"

namespace korvo::http_bridge {
namespace {

whatwg::Url url(const char* text) { return *whatwg::Url::parse(text); }

TEST(ProxyCreator, UrlTextWithOrWithoutScheme) {
  auto bare = proxy_creator(UrlOrConfig(std::string("proxy.example:3128")), ProxyKind::All);
  ASSERT_TRUE(bare.has_value()) << bare.error().text;
  EXPECT_EQ(bare->url.href(), "http://proxy.example:3128/");
  for (const char* bad : {"", "http://", "ftp://proxy.example", "http://[::1"}) {
    auto r = proxy_creator(UrlOrConfig(std::string(bad)), ProxyKind::All);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::ClientError);
  }
}

TEST(ProxyCreator, KindsAndExclusionListDecideInterception) {
  ProxyConfig config{"http://proxy.example:8080", BasicAuth{"u", "p"}, " internal.example , 10.0.0.0/8,192.0.2.7, [2001:db8::1]"};
  auto https = proxy_creator(UrlOrConfig(config), ProxyKind::Https);
  ASSERT_TRUE(https.has_value());
  EXPECT_TRUE(https->intercepts(url("https://api.example/")));
  EXPECT_FALSE(https->intercepts(url("http://api.example/")));
  EXPECT_FALSE(https->intercepts(url("https://internal.example/")));
  EXPECT_FALSE(https->intercepts(url("https://deep.internal.example/")));
  EXPECT_TRUE(https->intercepts(url("https://notinternal.example/")));
  EXPECT_FALSE(https->intercepts(url("https://10.1.2.3/")));
  EXPECT_FALSE(https->intercepts(url("https://192.0.2.7/")));
  EXPECT_TRUE(https->intercepts(url("https://192.0.2.8/")));
  EXPECT_FALSE(https->intercepts(url("https://[2001:db8::1]/")));
}

TEST(AttachProxy, AddsInOrderAndStopsAtFirstBadOne) {
  ClientBuilder builder;
  Proxy proxy{UrlOrConfig(std::string("http://all.example")), std::nullopt, UrlOrConfig(std::string("https.example:1"))};
  ASSERT_TRUE(attach_proxy(proxy, builder).has_value());
  ASSERT_EQ(builder.proxies.size(), 2u);
  EXPECT_EQ(builder.proxies[0].kind, ProxyKind::All);
  EXPECT_EQ(builder.proxies[1].kind, ProxyKind::Https);

  ClientBuilder other;
  Proxy bad{UrlOrConfig(std::string("ftp://x")), UrlOrConfig(std::string("http://ok.example")), std::nullopt};
  auto r = attach_proxy(bad, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::ClientError);
}

TEST(HostsFile, ParsedCaseInsensitivelyWithComments) {
  auto hosts = parse_hosts("127.0.0.1 localhost\n# 192.0.2.1 hidden\n192.0.2.5 API.Example alias # trailing\n"
                           "2001:db8::5 api.example\nnot-an-ip name\n");
  EXPECT_EQ(hosts.count("hidden"), 0u);
  EXPECT_EQ(hosts.count("name"), 0u);
  ASSERT_EQ(hosts["api.example"].size(), 2u);
  EXPECT_EQ(hosts["api.example"][0].to_string(), "192.0.2.5");
  EXPECT_EQ(hosts["alias"][0].to_string(), "192.0.2.5");
}

}  // namespace
}  // namespace korvo::http_bridge
