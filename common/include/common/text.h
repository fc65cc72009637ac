#pragma once
// Text renderings shared by every component.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// "{strerror} (os error N)".
std::string os_error_text(int err);

// Compact duration: "125.5s", "350ms", "1.2µs", "0ns" (at most the precision needed).
std::string format_duration(std::chrono::nanoseconds d);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Double-quoted text with backslash escapes for quotes, backslashes and control characters
// ("\n", "\r", "\t", "\0", others as "\u{1b}"), as used by structural renderings.
std::string quoted(std::string_view text);
// Exact-match overloads, so that argument-dependent lookup never prefers std::quoted.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// The items separated by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace korvo
