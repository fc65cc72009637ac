/*
 * Checks a rules file's syntax with pfctl -n -f, which parses without loading. A failure to run
 * pfctl and a nonzero exit become separate CommandFailed errors, and the latter carries pfctl's
 * stderr.
 */
#include "killswitch/macos/pf_config.h"

namespace korvo::killswitch {

std::expected<void, KillSwitchError> validate_anchor_file(const Pfctl& pfctl,
                                                          const std::string& file) {
  auto out = pfctl.run({"-n", "-f", file});
  if (!out) {
    return std::unexpected(KillSwitchError::command_failed("Failed to validate anchor file: " +
                                                           out.error().message()));
  }
  if (!out->success()) {
    return std::unexpected(KillSwitchError::command_failed(
        "Anchor file syntax validation failed: " + out->stderr_text()));
  }
  return {};
}

}  // namespace korvo::killswitch
