#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "whatwg/url.h"

namespace korvo::whatwg::detail {

enum class ParserState {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser and the record access the URL Pattern code needs.
struct UrlParser {
  // Returns false on failure. With a state override `url` is modified in place.
  static bool basic_parse(std::string_view input, const Url* base, Url& url,
                          std::optional<ParserState> state_override = std::nullopt);

  static void set_username(Url& url, std::string_view value);
  static void set_password(Url& url, std::string_view value);
  static void clear_path(Url& url) { url.path_.clear(); }
  static void set_opaque_empty_path(Url& url) {
    url.opaque_path_ = true;
    url.path_.assign(1, std::string());
  }
  static void set_query(Url& url, std::optional<std::string> q) { url.query_ = std::move(q); }
  static void set_fragment(Url& url, std::optional<std::string> f) { url.fragment_ = std::move(f); }
  static void set_scheme(Url& url, std::string s) { url.scheme_ = std::move(s); }
};

}  // namespace korvo::whatwg::detail
