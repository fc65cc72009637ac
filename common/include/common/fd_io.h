#pragma once
// Whole writes on file descriptors.

#include <expected>
#include <string_view>

namespace korvo {

// Writes all of `data` to the blocking descriptor `fd`, continuing after short writes and
// signal interruptions. The error is the errno value of the write that failed.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace korvo
