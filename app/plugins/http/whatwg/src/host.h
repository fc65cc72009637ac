/*
 * Declares the host parsing helpers for the URL parser: parse_host returning a ParsedHost,
 * domain_to_ascii, the forbidden code point predicates, and IPv6 parse and serialize.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "whatwg/url.h"

namespace korvo::whatwg::detail {

// serialized is the text the URL keeps as its host: IPv6 in brackets, IPv4 in dotted decimal,
// domains lowercased ASCII.
struct ParsedHost {
  HostKind kind = HostKind::none;
  std::string serialized;
};

// is_opaque set takes the opaque host path: forbidden code points are checked and the text is
// percent-encoded, with no IPv4 or domain processing.
std::optional<ParsedHost> parse_host(std::u32string_view input, bool is_opaque);
// Domain to ASCII with beStrict false; input is UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);
bool is_forbidden_host_code_point(char32_t c);
bool is_forbidden_domain_code_point(char32_t c);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace korvo::whatwg::detail
