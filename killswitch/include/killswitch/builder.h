/*
 * Collects what a MacOSKillSwitch needs (the pfctl wrapper, the anchors folder, a Config and an
 * anchor name) through rvalue-only setters that are chained on a temporary and end in build().
 */
#pragma once

#include <expected>
#include <string>

#include "killswitch/config.h"
#include "killswitch/error.h"
#include "killswitch/macos/killswitch.h"
#include "killswitch/macos/pf_ioctl.h"

namespace korvo::killswitch {

class KillSwitchBuilder {
 public:
  static constexpr const char* kDefaultAnchorName = "korvo_killswitch";

  // `anchors_dir` is the folder that holds the rules files ("/etc/pf.anchors" on macOS).
  KillSwitchBuilder(Pfctl pfctl, std::string anchors_dir);

  // The && qualifier means a named builder must be passed through std::move before these calls.
  KillSwitchBuilder with_config(Config config) &&;
  KillSwitchBuilder with_anchor_name(std::string anchor_name) &&;
  std::expected<MacOSKillSwitch, KillSwitchError> build() &&;

  const Config& config() const { return config_; }
  const std::string& anchor_name() const { return anchor_name_; }
  const std::string& anchors_dir() const { return anchors_dir_; }
  const Pfctl& pfctl() const { return pfctl_; }

 private:
  Pfctl pfctl_;
  std::string anchors_dir_;
  Config config_;
  // Stays the default unless with_anchor_name replaces it.
  std::string anchor_name_ = kDefaultAnchorName;
};

}  // namespace korvo::killswitch
