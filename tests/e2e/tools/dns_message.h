#pragma once
// DNS wire format, just enough for the test responder: one question per message, A/AAAA answers.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace korvo::e2e::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIn = 1;

enum class Rcode : uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4 };

struct Query {
  uint16_t id = 0;
  uint16_t flags = 0;
  // Lower-case presentation form without the trailing dot ("." for the root); bytes outside
  // [a-z0-9-_] are written as \DDD so a log line stays one line.
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  // The question exactly as received (case preserved), echoed in the response.
  std::vector<uint8_t> question;
};

struct Answer {
  uint16_t type = 0;              // kTypeA or kTypeAAAA
  std::vector<uint8_t> address;   // 4 or 16 bytes
  uint32_t ttl = 60;
};

// Why a packet was not a usable query. `id` is set when a FORMERR reply can still be sent.
struct ParseError {
  std::string message;
  bool can_reply = false;
  uint16_t id = 0;
  uint16_t flags = 0;
};

std::expected<Query, ParseError> parse_query(std::span<const uint8_t> packet);

// A response to `query`; answers are dropped and TC set when it would exceed 512 bytes.
std::vector<uint8_t> build_response(const Query& query, Rcode rcode,
                                    const std::vector<Answer>& answers);
// A header-only error response (FORMERR for packets whose question cannot be read).
std::vector<uint8_t> build_error(uint16_t id, uint16_t query_flags, Rcode rcode);

// Client side, for tests: a recursive query with a single question.
std::vector<uint8_t> build_query(uint16_t id, const std::string& name, uint16_t qtype);

struct Response {
  uint16_t id = 0;
  Rcode rcode = Rcode::NoError;
  bool truncated = false;
  bool authoritative = false;
  std::string name;       // the echoed question, presentation form
  uint16_t qtype = 0;
  std::vector<Answer> answers;  // A/AAAA records only; other types are skipped
};

std::expected<Response, std::string> parse_response(std::span<const uint8_t> packet);

std::string type_name(uint16_t qtype);  // "A", "AAAA", else "TYPE<n>"

}  // namespace korvo::e2e::dns
