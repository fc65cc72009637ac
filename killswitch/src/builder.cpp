/*
 * Gathers a Pfctl and an anchors folder, then a Config and an anchor name through rvalue-only
 * setters that move the builder onward. build passes the whole builder to
 * MacOSKillSwitch::from_builder, which does every check and file write.
 */
#include "killswitch/builder.h"

namespace korvo::killswitch {

KillSwitchBuilder::KillSwitchBuilder(Pfctl pfctl, std::string anchors_dir)
    : pfctl_(std::move(pfctl)), anchors_dir_(std::move(anchors_dir)) {}

KillSwitchBuilder KillSwitchBuilder::with_config(Config config) && {
  config_ = std::move(config);
  return std::move(*this);
}

KillSwitchBuilder KillSwitchBuilder::with_anchor_name(std::string anchor_name) && {
  anchor_name_ = std::move(anchor_name);
  return std::move(*this);
}

std::expected<MacOSKillSwitch, KillSwitchError> KillSwitchBuilder::build() && {
  return MacOSKillSwitch::from_builder(std::move(*this));
}

}  // namespace korvo::killswitch
