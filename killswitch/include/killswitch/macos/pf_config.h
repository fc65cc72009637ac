#pragma once

#include <expected>
#include <string>

#include "killswitch/error.h"
#include "killswitch/macos/pf_ioctl.h"

namespace korvo::killswitch {

// Parse-only pfctl run over a rules file; nothing is loaded.
std::expected<void, KillSwitchError> validate_anchor_file(const Pfctl& pfctl,
                                                          const std::string& file);

}  // namespace korvo::killswitch
