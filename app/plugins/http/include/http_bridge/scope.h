#pragma once
// URL scope of the "fetch" command: entries compiled from the capability's raw values into URL
// patterns, and the per-call scope test (denied entries first, then allowed ones).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"
#include "whatwg/url.h"
#include "whatwg/url_pattern.h"

namespace korvo::http_bridge {

class Entry {
 public:
  explicit Entry(whatwg::UrlPattern pattern) : pattern_(std::move(pattern)) {}
  const whatwg::UrlPattern& pattern() const { return pattern_; }

 private:
  whatwg::UrlPattern pattern_;
};

// Pattern text compiled with missing or trivial path, query and fragment widened to "*".
std::expected<whatwg::UrlPattern, std::string> parse_url_pattern(std::string_view text);

// Reads one raw scope value: a string, or an object whose single "url" member is a string.
std::expected<std::shared_ptr<const Entry>, std::string> read_entry(const shell::Json& raw);

struct Scope {
  std::vector<std::shared_ptr<const Entry>> allowed;
  std::vector<std::shared_ptr<const Entry>> denied;

  bool is_allowed(const whatwg::Url& url) const;
};

}  // namespace korvo::http_bridge
