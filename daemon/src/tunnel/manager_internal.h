#pragma once
// What the source files of the tunnel manager share: its logger and the error it raises itself.

#include <string>

#include "logging/log.h"
#include "tunnel/tunnel_manager.h"

namespace korvo::daemon::manager_internal {

inline logging::Logger& log() {
  static const auto logger = logging::logger("korvovpn_service::tunnel::tunnel_manager");
  return *logger;
}

inline KorvoError own_error(std::string text) {
  return KorvoError(WireGuardError::InvalidResult{std::move(text)});
}

}  // namespace korvo::daemon::manager_internal
