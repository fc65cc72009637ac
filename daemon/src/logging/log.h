#pragma once
// One logger per target (the writing module's path, e.g. "korvovpn_service::tunnel::persistence").
// Every logger writes to one shared distributing sink; the daemon's entry attaches its file or
// console sink and the target filter, tests attach a capturing sink. Each event carries the
// source line it was written at.

#include <spdlog/spdlog.h>

#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "common/logging.h"

namespace korvo::logging {

// A format string together with the place it was written.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  spdlog::format_string_t<Args...> text;
  std::source_location where;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> inner) : inner_(std::move(inner)) {}

  template <typename... Args>
  void log(spdlog::level::level_enum level, Format<std::type_identity_t<Args>...> format, Args&&... args) {
    const spdlog::source_loc where{format.where.file_name(), static_cast<int>(format.where.line()),
                                   format.where.function_name()};
    inner_->log(where, level, format.text, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void trace(Format<std::type_identity_t<Args>...> format, Args&&... args) {
    log(spdlog::level::trace, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(Format<std::type_identity_t<Args>...> format, Args&&... args) {
    log(spdlog::level::debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(Format<std::type_identity_t<Args>...> format, Args&&... args) {
    log(spdlog::level::info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(Format<std::type_identity_t<Args>...> format, Args&&... args) {
    log(spdlog::level::warn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(Format<std::type_identity_t<Args>...> format, Args&&... args) {
    log(spdlog::level::err, format, std::forward<Args>(args)...);
  }

  bool should_log(spdlog::level::level_enum level) const { return inner_->should_log(level); }
  // The underlying logger, for events whose source line is not ours (the gRPC library's).
  spdlog::logger& underlying() { return *inner_; }

 private:
  std::shared_ptr<spdlog::logger> inner_;
};

// The logger of a target, created on first use; it writes to the shared root_sink() of
// common/logging.h.
std::shared_ptr<Logger> logger(const std::string& target);

}  // namespace korvo::logging
