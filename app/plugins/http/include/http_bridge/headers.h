#pragma once
// HTTP field names and values as the bridge checks them, the forbidden request headers, reason
// phrases and the UTF-8 check of response header values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::http_bridge {

// Ordered (name, value) pairs; repeated names keep every value in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One or more token characters (RFC 9110 tchar), folded to lower case.
std::expected<std::string, std::string> parse_header_name(std::string_view name);
// Every byte a tab or in 0x20..0xFF except 0x7F.
std::expected<void, std::string> check_header_value(std::string_view value);
// True for a request header that web content may not set (takes a lower-case name).
bool is_unsafe_header(std::string_view name);
// "GET" ... or an extension method of token characters, kept as written.
std::expected<std::string, std::string> parse_method(std::string_view method);

// Registered reason phrase of a status code; "" when it has none.
std::string_view reason_phrase(std::uint16_t status);

// Validates UTF-8; the error text says where the first bad sequence starts.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// Groups response header fields by lower-cased name: names in order of first appearance, each
// name's values next to each other in their order.
HeaderList group_response_headers(const HeaderList& raw);

bool has_header(const HeaderList& headers, std::string_view lower_name);

}  // namespace korvo::http_bridge
