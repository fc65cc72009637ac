#pragma once
// Strict JSON reading and compact, fixed-order writing on nlohmann::ordered_json.
// Reading refuses duplicate keys and trailing data; the typed getters refuse wrong number types
// (1420.0 for an integer) and out-of-range values (70000 for a 16-bit field).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::json {

using Json = nlohmann::ordered_json;

// Error texts never echo the input (records may hold secrets).
std::expected<Json, std::string> parse_strict(std::string_view text);

// Compact output in insertion order.
std::string dump(const Json& j);

// Typed field access on an object. Missing field -> error "missing field `name`"; wrong type ->
// "invalid type for `name`". Optional variants give nullopt for a missing field or null.
std::expected<std::string, std::string> get_string(const Json& obj, std::string_view key);
std::expected<bool, std::string> get_bool(const Json& obj, std::string_view key);
std::expected<std::uint64_t, std::string> get_uint(const Json& obj, std::string_view key,
                                                   std::uint64_t max);
std::expected<std::vector<std::string>, std::string> get_string_list(const Json& obj,
                                                                     std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> get_optional_uint(
    const Json& obj, std::string_view key, std::uint64_t max);
std::expected<std::optional<std::string>, std::string> get_optional_string(const Json& obj,
                                                                           std::string_view key);

}  // namespace korvo::json
