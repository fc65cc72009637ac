/*
 * Checks that read_client_config turns parsed argument text into a ClientConfig, accepting both a
 * keyed object and a positional array, and refusing bad input with exact reader messages. A local
 * helper parses each text first, so every test drives the same path from text through
 * shell::parse_arguments to the reader. One test also checks that refusal messages do not echo
 * string values from the input.
 */
#include "http_bridge/client_config.h"

#include <gtest/gtest.h>

#include "shell/arguments.h"

namespace korvo::http_bridge {
namespace {

// A parse failure is logged as a test failure tagged with the input text, while reader errors are
// returned to the caller to assert on.
std::expected<ClientConfig, std::string> read(const char* text) {
  auto json = shell::parse_arguments(text);
  EXPECT_TRUE(json.has_value()) << text;
  return read_client_config(*json);
}

TEST(ClientConfigReader, ObjectAndArrayForms) {
  // Duplicate header names stay as separate pairs in their given order, the unknown "extra" key is
  // ignored, and a zero maxRedirections is kept as zero. In the proxy, "all" is a bare string,
  // "https" is a config object, and the missing "http" reads as empty.
  auto c = read(R"({"method":"POST","url":"https://api.example/v3/x?q=1","headers":[["a","1"],["a","2"]],
                    "data":[0,255],"connectTimeout":6000,"maxRedirections":0,"extra":{"ignored":true},
                    "proxy":{"all":"proxy.example:3128","https":{"url":"http://p:8080","basicAuth":{"username":"u","password":"p"},"noProxy":"a.example, 10.0.0.0/8"}}})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->method, "POST");
  EXPECT_EQ(c->headers, (HeaderList{{"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(c->data, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(c->connect_timeout, 6000u);
  EXPECT_EQ(c->max_redirections, 0u);
  ASSERT_TRUE(c->proxy.has_value());
  EXPECT_EQ(std::get<std::string>(*c->proxy->all), "proxy.example:3128");
  EXPECT_FALSE(c->proxy->http.has_value());
  const auto& https = std::get<ProxyConfig>(*c->proxy->https);
  EXPECT_EQ(https.basic_auth->username, "u");
  EXPECT_EQ(https.no_proxy, "a.example, 10.0.0.0/8");

  // The positional form has seven slots with proxy last, and the proxy array holds all, http and
  // https in that order. Nulls leave the optional slots empty, as the data check shows, and
  // basicAuth may be a two-element username/password array.
  auto a = read(R"(["GET","https://api.example/",[],null,null,null,[null,null,["http://p",["u","p"],null]]])");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_FALSE(a->data.has_value());
  EXPECT_EQ(std::get<ProxyConfig>(*a->proxy->https).basic_auth->password, "p");
}

TEST(ClientConfigReader, RefusalsWithReaderMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Both 256 and -1 fall outside u8 and give "invalid value", while 1.5 gives "invalid type".
  // Integers are quoted in messages but strings appear only as "string". A three-element array
  // fails because seven elements are expected.
  const Case cases[] = {
      {R"({"method":"GET","url":"https://a.example/"})", "missing field `headers`"},
      {R"({"url":"https://a.example/","headers":[]})", "missing field `method`"},
      {R"({"method":"GET","method":"PUT","url":"https://a.example/","headers":[]})", "duplicate field `method`"},
      {R"({"method":"GET","url":"https://a.example/","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"method":"GET","url":"https://a.example/","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","url":"https://a.example/","headers":{}})", "invalid type: map, expected a sequence"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"data":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"data":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"data":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"connectTimeout":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"maxRedirections":"3"})", "invalid type: string, expected u64"},
      {R"({"method":"GET","url":"not a url","headers":[]})", "invalid value: string, expected a valid URL"},
      {R"({"method":5,"url":"https://a.example/","headers":[]})", "invalid type: integer `5`, expected a string"},
      {R"(["GET","https://a.example/",[]])", "invalid length 3, expected struct ClientConfig with 7 elements"},
      {R"("GET")", "invalid type: string, expected struct ClientConfig"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"proxy":{"all":5}})",
       "data did not match any variant of untagged enum UrlOrConfig"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"proxy":{"all":{"basicAuth":null}}})",
       "data did not match any variant of untagged enum UrlOrConfig"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"proxy":[null,null]})",
       "invalid length 2, expected struct Proxy with 3 elements"},
      {R"({"method":"GET","url":"https://a.example/","headers":[],"proxy":{"all":null,"all":null}})", "duplicate field `all`"},
  };
  // ASSERT_FALSE stops the loop at the first input the reader accepts, so later cases go unchecked
  // until that one is refused.
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(ClientConfigReader, MessagesNeverQuoteStrings) {
  // Passing data as a string is a type error. The resulting message must contain neither that
  // value nor the bearer token from the header.
  auto r = read(R"({"method":"GET","url":"https://a.example/","headers":[["authorization","Bearer s3cret"]],"data":"s3cret"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace korvo::http_bridge
