#pragma once

#include <string_view>

namespace korvo::lockdown {

// Removes every Unicode White_Space character from both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The operator's answer accepts only when, trimmed, it is a single y or Y.
bool is_confirmation(std::string_view answer);

}  // namespace korvo::lockdown
