#pragma once
// Line splitting and white-space trimming for the output of the network tools.

#include <string_view>
#include <vector>

namespace korvo::tunnel::detail {

// Lines separated by "\n", a trailing "\r" removed from each; no empty last line after a final
// line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace korvo::tunnel::detail
