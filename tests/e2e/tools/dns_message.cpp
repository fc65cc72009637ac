#include "dns_message.h"

#include <cstdio>

namespace korvo::e2e::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kUdpLimit = 512;
constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagAa = 0x0400;
constexpr uint16_t kFlagTc = 0x0200;
constexpr uint16_t kFlagRd = 0x0100;
constexpr uint16_t kFlagRa = 0x0080;
constexpr uint16_t kOpcodeMask = 0x7800;

uint16_t get16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

void append_label_text(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    }
  }
}

// Reads a name at `at`, following compression pointers only when `allow_pointers`. On success
// `at` is advanced past the name as it appears at that position.
std::expected<std::string, std::string> read_name(std::span<const uint8_t> p, size_t& at,
                                                  bool allow_pointers) {
  std::string name;
  size_t pos = at;
  size_t wire_length = 1;
  bool jumped = false;
  int jumps = 0;
  while (true) {
    if (pos >= p.size()) return std::unexpected("name runs past the end of the message");
    uint8_t len = p[pos];
    if ((len & 0xC0) == 0xC0) {
      if (!allow_pointers) return std::unexpected("compression pointer in a question");
      if (pos + 1 >= p.size()) return std::unexpected("name runs past the end of the message");
      if (++jumps > 32) return std::unexpected("compression pointer loop");
      size_t target = static_cast<size_t>(get16(p, pos) & 0x3FFF);
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return std::unexpected("unsupported label type");
    if (len == 0) {
      if (!jumped) at = pos + 1;
      break;
    }
    wire_length += len + 1u;
    if (wire_length > 255) return std::unexpected("name longer than 255 bytes");
    if (pos + 1 + len > p.size()) return std::unexpected("name runs past the end of the message");
    if (!name.empty()) name.push_back('.');
    append_label_text(name, p.subspan(pos + 1, len));
    pos += 1 + len;
  }
  if (name.empty()) name = ".";
  return name;
}

}  // namespace

std::expected<Query, ParseError> parse_query(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderSize) return std::unexpected(ParseError{"shorter than a header"});
  uint16_t id = get16(packet, 0);
  uint16_t flags = get16(packet, 2);
  if (flags & kFlagQr) return std::unexpected(ParseError{"not a query"});
  ParseError formerr{"", true, id, flags};
  if (get16(packet, 4) != 1) {
    formerr.message = "question count is not 1";
    return std::unexpected(formerr);
  }
  size_t at = kHeaderSize;
  auto name = read_name(packet, at, false);
  if (!name) {
    formerr.message = name.error();
    return std::unexpected(formerr);
  }
  if (at + 4 > packet.size()) {
    formerr.message = "question runs past the end of the message";
    return std::unexpected(formerr);
  }
  Query q;
  q.id = id;
  q.flags = flags;
  q.name = std::move(*name);
  q.qtype = get16(packet, at);
  q.qclass = get16(packet, at + 2);
  q.question.assign(packet.begin() + kHeaderSize, packet.begin() + static_cast<long>(at + 4));
  return q;
}

namespace {

std::vector<uint8_t> header(uint16_t id, uint16_t query_flags, Rcode rcode, bool truncated,
                            uint16_t qdcount, uint16_t ancount) {
  uint16_t flags = kFlagQr | kFlagAa | kFlagRa | (query_flags & (kOpcodeMask | kFlagRd)) |
                   static_cast<uint16_t>(rcode);
  if (truncated) flags |= kFlagTc;
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, flags);
  put16(out, qdcount);
  put16(out, ancount);
  put16(out, 0);
  put16(out, 0);
  return out;
}

}  // namespace

std::vector<uint8_t> build_response(const Query& query, Rcode rcode,
                                    const std::vector<Answer>& answers) {
  size_t size = kHeaderSize + query.question.size();
  for (const auto& a : answers) size += 12 + a.address.size();
  bool truncated = size > kUdpLimit;
  const auto count = truncated ? 0 : answers.size();
  auto out = header(query.id, query.flags, rcode, truncated, 1, static_cast<uint16_t>(count));
  out.insert(out.end(), query.question.begin(), query.question.end());
  for (size_t i = 0; i < count; ++i) {
    const auto& a = answers[i];
    put16(out, 0xC000 | kHeaderSize);  // the question's name
    put16(out, a.type);
    put16(out, kClassIn);
    put32(out, a.ttl);
    put16(out, static_cast<uint16_t>(a.address.size()));
    out.insert(out.end(), a.address.begin(), a.address.end());
  }
  return out;
}

std::vector<uint8_t> build_error(uint16_t id, uint16_t query_flags, Rcode rcode) {
  return header(id, query_flags, rcode, false, 0, 0);
}

std::vector<uint8_t> build_query(uint16_t id, const std::string& name, uint16_t qtype) {
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, kFlagRd);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, qtype);
  put16(out, kClassIn);
  return out;
}

std::expected<Response, std::string> parse_response(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderSize) return std::unexpected("shorter than a header");
  uint16_t flags = get16(packet, 2);
  if (!(flags & kFlagQr)) return std::unexpected("not a response");
  Response r;
  r.id = get16(packet, 0);
  r.rcode = static_cast<Rcode>(flags & 0x000F);
  r.truncated = flags & kFlagTc;
  r.authoritative = flags & kFlagAa;
  uint16_t qdcount = get16(packet, 4);
  uint16_t ancount = get16(packet, 6);
  size_t at = kHeaderSize;
  for (uint16_t i = 0; i < qdcount; ++i) {
    auto name = read_name(packet, at, true);
    if (!name) return std::unexpected(name.error());
    if (at + 4 > packet.size()) return std::unexpected("question runs past the end");
    if (i == 0) {
      r.name = *name;
      r.qtype = get16(packet, at);
    }
    at += 4;
  }
  for (uint16_t i = 0; i < ancount; ++i) {
    auto name = read_name(packet, at, true);
    if (!name) return std::unexpected(name.error());
    if (at + 10 > packet.size()) return std::unexpected("record runs past the end");
    uint16_t type = get16(packet, at);
    uint32_t ttl = static_cast<uint32_t>(get16(packet, at + 4)) << 16 | get16(packet, at + 6);
    uint16_t rdlength = get16(packet, at + 8);
    at += 10;
    if (at + rdlength > packet.size()) return std::unexpected("record data runs past the end");
    if ((type == kTypeA && rdlength == 4) || (type == kTypeAAAA && rdlength == 16)) {
      r.answers.push_back(Answer{type, {packet.begin() + static_cast<long>(at),
                                        packet.begin() + static_cast<long>(at + rdlength)},
                                 ttl});
    }
    at += rdlength;
  }
  return r;
}

std::string type_name(uint16_t qtype) {
  if (qtype == kTypeA) return "A";
  if (qtype == kTypeAAAA) return "AAAA";
  return "TYPE" + std::to_string(qtype);
}

}  // namespace korvo::e2e::dns
