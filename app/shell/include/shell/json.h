#pragma once
// The JSON value type that crosses the command bridge. Objects keep their members in the order
// they were written, and (for arguments read by `parse_arguments`) repeated keys as well, so that
// record readers can tell "duplicate field" apart.

#include <nlohmann/json.hpp>

namespace korvo::shell {

using Json = nlohmann::ordered_json;

}  // namespace korvo::shell
