#include "common/json.h"

#include <set>

namespace korvo::json {

namespace {

struct DuplicateKey {};

// Line and column (1-based) of a byte offset, so that errors locate a fault without quoting it.
std::string position_text(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  Json::parser_callback_t check = [&keys](int, Json::parse_event_t event,
                                          Json& parsed) -> bool {
    using E = Json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key) {
      if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
        throw DuplicateKey{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey&) {
    return std::unexpected("duplicate key in JSON object");
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() quotes the input; only the position is reported.
    const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    const std::string what = std::string(e.what());
    const char* kind = "invalid JSON";
    if (at >= text.size()) {
      kind = "unexpected end of JSON input";
    } else if (what.find("; expected end of input") != std::string::npos) {
      kind = "trailing characters";
    }
    return std::unexpected(std::string(kind) + " at " + position_text(text, at));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("invalid JSON");
  }
}

std::string dump(const Json& j) {
  // Invalid UTF-8 in a string would throw; it is replaced instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid_type(std::string_view key) {
  return "invalid type for `" + std::string(key) + "`";
}
std::string out_of_range(std::string_view key) {
  return "invalid value for `" + std::string(key) + "`: out of range";
}

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::expected<std::uint64_t, std::string> as_uint(const Json& v, std::string_view key,
                                                  std::uint64_t max) {
  // number_unsigned only: floats (1420.0) and negative integers are refused.
  if (!v.is_number_unsigned()) return std::unexpected(invalid_type(key));
  const auto n = v.get<std::uint64_t>();
  if (n > max) return std::unexpected(out_of_range(key));
  return n;
}

}  // namespace

std::expected<std::string, std::string> get_string(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid_type(key));
  return v->get<std::string>();
}

std::expected<bool, std::string> get_bool(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid_type(key));
  return v->get<bool>();
}

std::expected<std::uint64_t, std::string> get_uint(const Json& obj, std::string_view key,
                                                   std::uint64_t max) {
  const Json* v = field(obj, key);
  if (!v) return std::unexpected(missing(key));
  return as_uint(*v, key, max);
}

std::expected<std::vector<std::string>, std::string> get_string_list(const Json& obj,
                                                                     std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid_type(key));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(invalid_type(key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::uint64_t>, std::string> get_optional_uint(
    const Json& obj, std::string_view key, std::uint64_t max) {
  const Json* v = field(obj, key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = as_uint(*v, key, max);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

std::expected<std::optional<std::string>, std::string> get_optional_string(const Json& obj,
                                                                           std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(key));
  return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace korvo::json
