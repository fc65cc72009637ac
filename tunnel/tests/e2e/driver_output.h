#pragma once
// The driver's own stdout lines ("driver: ..."), shared by its client and server modes. Any
// failure ends the driver with exit code 2 after a "driver: error: ..." line.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

#include "tunnel/errors.h"

namespace korvo::tunnel::driver {

inline void say(const std::string& line) {
  std::string s = "driver: " + line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] inline void fail(const std::string& message) {
  say("error: " + message);
  std::exit(2);
}

template <typename T>
T must(std::expected<T, KorvoError> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().to_string());
  return std::move(*r);
}

}  // namespace korvo::tunnel::driver
