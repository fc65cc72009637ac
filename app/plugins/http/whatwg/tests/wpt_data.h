#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace korvo::whatwg::test {

// Reads one suite of the conformance data in tests/data. Lone UTF-16
// surrogate escapes become U+FFFD first, as the JavaScript binding's
// USVString conversion does before the URL code sees them. A missing or
// unreadable file throws with its path: test listing then stops with that
// message instead of a bare JSON parse error.
inline nlohmann::json load_wpt(const std::string& name) {
  const std::string path = std::string(KORVO_TESTDATA_DIR) + "/wpt/" + name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  std::string text = ss.str();
  if (!in || text.empty())
    throw std::runtime_error("conformance data missing or unreadable: " + path);
  static const std::regex pair(R"(\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2})");
  static const std::regex lone(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
  std::string out;
  std::size_t pos = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), lone), end; it != end; ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    if (at < pos) continue;
    const std::string two = text.substr(at, 12);
    out.append(text, pos, at - pos);
    if (std::regex_match(two, pair)) {
      out += two;
      pos = at + 12;
    } else {
      out += "\\uFFFD";
      pos = at + 6;
    }
  }
  out.append(text, pos, std::string::npos);
  return nlohmann::json::parse(out);
}

}  // namespace korvo::whatwg::test
