#pragma once
// Small text helpers the bridge's sources share: ASCII case folding, optional-whitespace trimming
// and IPv6 literal brackets.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace korvo::http_bridge {

inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Leading and trailing spaces and tabs removed.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[::1]" -> "::1"; anything else as it is.
inline std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace korvo::http_bridge
