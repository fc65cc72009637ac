/*
 * Unit tests for the data-URL pieces: the two DataUrlError kinds, body decoding, MimeType parsing
 * and serialization, forgiving base64 and percent decoding. Table tests use SCOPED_TRACE so that a
 * failing row names its input.
 */
#include <gtest/gtest.h>

#include "whatwg/data_url.h"

namespace korvo::whatwg {
namespace {

TEST(DataUrl, ErrorKinds) {
  struct Case {
    const char* input;
    DataUrlError error;
  };
  // Inputs with no comma, with a non-data scheme or that do not parse at all are unprocessable. A
  // base64 body that fails forgiving decoding is undecodable.
  const Case cases[] = {
      {"data:text/plain", DataUrlError::unprocessable},
      {"https://example.com/,x", DataUrlError::unprocessable},
      {"not a url", DataUrlError::unprocessable},
      {"data:;base64,A", DataUrlError::undecodable},
      {"data:text/plain;base64,YQ=", DataUrlError::undecodable},
      {"data:;base64,%%%%", DataUrlError::undecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = DataUrl::process(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DataUrl, DecodesBodiesAndIgnoresFragment) {
  auto r = DataUrl::process("data:application/json;base64,eyJhIjoxfQ==#frag");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mime_type.serialize(), "application/json");
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), R"({"a":1})");

  // %20 becomes a space while the invalid %ZZ stays as literal text, and the fragment after # is
  // dropped.
  auto plain = DataUrl::process("data:,a%20b%ZZ#x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mime_type.serialize(), "text/plain;charset=US-ASCII");
  EXPECT_EQ(std::string(plain->body.begin(), plain->body.end()), "a b%ZZ");
}

TEST(MimeType, ParsesAndSerializes) {
  struct Case {
    const char* input;
    const char* serialized;  // nullptr: refused
  };
  // Serialization lowercases type and parameter names and keeps the first of duplicate names (a=1
  // beats A=2). It drops parameters with an empty name or value. A missing part or a space in the
  // type refuses the string.
  const Case cases[] = {
      {" Text/HTML ; Charset=UTF-8 ", "text/html;charset=UTF-8"},
      {"text/html;charset=\"sh\\\"ift\"", "text/html;charset=\"sh\\\"ift\""},
      {"text/html;a=1;A=2;b", "text/html;a=1"},
      {"text/html;x=\"a b\"", "text/html;x=\"a b\""},
      {"text/html;=x;y=", "text/html"},
      {"", nullptr},
      {"text", nullptr},
      {"/html", nullptr},
      {"te xt/html", nullptr},
      {"text/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto m = MimeType::parse(c.input);
    if (!c.serialized) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->serialize(), c.serialized);
  }
  auto m = MimeType::parse("Image/SVG+xml;Charset=x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->essence(), "image/svg+xml");
  EXPECT_EQ(m->parameter("charset"), "x");
  // Lookup goes by the stored lowercase name, so the mixed-case key finds nothing.
  EXPECT_FALSE(m->parameter("Charset").has_value());
}

TEST(ForgivingBase64, Decodes) {
  struct Case {
    const char* input;
    std::optional<std::string> output;
  };
  // Whitespace may appear anywhere and padding is optional. Padding that does not complete a
  // multiple of four, a single leftover character, or - and _ all fail.
  const Case cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {" Y Q\n= =\t", "a"},
      {"YR==", "a"},  // non-zero trailing bits are dropped
      {"YWJj", "abc"},
      {"YQ=", std::nullopt},
      {"YQ===", std::nullopt},
      {"Y", std::nullopt},
      {"YQ-_", std::nullopt},
      {"=YQ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = forgiving_base64_decode(c.input);
    if (!c.output) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(r->begin(), r->end()), *c.output);
  }
}

TEST(PercentDecode, LeavesInvalidSequences) {
  // Only % followed by two hex digits is decoded; %zz, %4 and the trailing % are copied through
  // unchanged.
  const auto bytes = percent_decode("%41%zz%4%e2%80%a0%");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "A%zz%4\xe2\x80\xa0%");
}

}  // namespace
}  // namespace korvo::whatwg
