// Wire-format checks against hand-written packets: a query as a stub resolver sends it and the
// malformed shapes the responder must survive.

#include <gtest/gtest.h>

#include "dns_message.h"

namespace korvo::e2e::dns {
namespace {

// ID 0x1234, RD, one question "Api.Example" A IN, plus an EDNS OPT record in additional.
const std::vector<uint8_t> kQuery = {
    0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    3, 'A', 'p', 'i', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0,
    0x00, 0x01, 0x00, 0x01,
    0, 0x00, 0x29, 0x04, 0xd0, 0, 0, 0, 0, 0x00, 0x00};

TEST(DnsMessage, ParsesQueryAndEchoesQuestionVerbatim) {
  auto q = parse_query(kQuery);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_EQ(q->name, "api.example");
  EXPECT_EQ(q->qtype, kTypeA);
  EXPECT_EQ(q->qclass, kClassIn);

  auto bytes = build_response(*q, Rcode::NoError, {{kTypeA, {203, 0, 113, 10}, 300}});
  // Header: same id, QR AA RD RA, NOERROR, 1 question, 1 answer.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{0x12, 0x34, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}));
  // The question keeps the client's letter case (resolvers compare it).
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 29),
            std::vector<uint8_t>(kQuery.begin() + 12, kQuery.begin() + 29));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 29, bytes.end()),
            (std::vector<uint8_t>{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 203, 0, 113,
                                  10}));

  auto r = parse_response(bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "api.example");
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].ttl, 300u);
}

TEST(DnsMessage, ErrorResponsesCarryRcodeAndNoAnswers) {
  auto q = parse_query(kQuery);
  ASSERT_TRUE(q);
  for (auto rcode : {Rcode::NxDomain, Rcode::ServFail, Rcode::NotImp}) {
    auto r = parse_response(build_response(*q, rcode, {}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rcode, rcode);
    EXPECT_TRUE(r->answers.empty());
    EXPECT_TRUE(r->authoritative);
  }
}

TEST(DnsMessage, OversizedAnswerIsTruncated) {
  auto q = parse_query(kQuery);
  ASSERT_TRUE(q);
  std::vector<Answer> many(40, Answer{kTypeAAAA, std::vector<uint8_t>(16, 1), 60});
  auto bytes = build_response(*q, Rcode::NoError, many);
  EXPECT_LE(bytes.size(), 512u);
  auto r = parse_response(bytes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->answers.empty());
}

TEST(DnsMessage, NamesWithOddBytesStayOnOneLine) {
  std::vector<uint8_t> q = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                            4, 'a', ' ', '\n', '.', 2, 'Z', '9', 0, 0, 28, 0, 1};
  auto parsed = parse_query(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "a\\032\\010\\046.z9");
  EXPECT_EQ(parsed->qtype, kTypeAAAA);
  std::vector<uint8_t> root = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  auto r = parse_query(root);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, ".");
}

struct BadPacket {
  const char* what;
  std::vector<uint8_t> bytes;
  bool can_reply;
};

class DnsMalformed : public ::testing::TestWithParam<BadPacket> {};

TEST_P(DnsMalformed, IsRejected) {
  auto q = parse_query(GetParam().bytes);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().can_reply, GetParam().can_reply) << q.error().message;
}

std::vector<uint8_t> header_then(std::vector<uint8_t> rest, uint8_t qdcount = 1,
                                 uint8_t flags_hi = 0x01) {
  std::vector<uint8_t> p = {0xAB, 0xCD, flags_hi, 0, 0, qdcount, 0, 0, 0, 0, 0, 0};
  for (uint8_t b : rest) p.push_back(b);  // (insert() trips a g++ 12 -Warray-bounds false alarm)
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, DnsMalformed,
    ::testing::Values(
        BadPacket{"empty", {}, false},
        BadPacket{"short header", {1, 2, 3}, false},
        BadPacket{"a response", header_then({0, 0, 1, 0, 1}, 1, 0x81), false},
        BadPacket{"no question", header_then({}, 0), true},
        BadPacket{"two questions", header_then({0, 0, 1, 0, 1, 0, 0, 1, 0, 1}, 2), true},
        BadPacket{"label past end", header_then({5, 'a', 'b'}), true},
        BadPacket{"missing type", header_then({1, 'a', 0, 0}), true},
        BadPacket{"pointer in question", header_then({0xC0, 0x0C, 0, 1, 0, 1}), true},
        BadPacket{"reserved label type", header_then({0x40, 'a', 0, 0, 1, 0, 1}), true},
        BadPacket{"name over 255 bytes",
                  [] {
                    std::vector<uint8_t> name;
                    for (int i = 0; i < 5; ++i) {
                      name.push_back(63);
                      name.insert(name.end(), 63, 'x');
                    }
                    name.insert(name.end(), {0, 0, 1, 0, 1});
                    return header_then(name);
                  }(),
                  true}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(DnsMessage, ResponsePointerLoopIsAnError) {
  std::vector<uint8_t> p = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  auto r = parse_response(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "compression pointer loop");
}

}  // namespace
}  // namespace korvo::e2e::dns
