#pragma once
// The library's handle on one pf anchor. An instance stands for a kill switch that is on: its
// end of life flushes the anchor and switches pf off (result ignored). Move-only; a moved-from
// instance runs nothing.

#include <expected>
#include <optional>
#include <string>

#include "killswitch/config.h"
#include "killswitch/error.h"
#include "killswitch/macos/pf_ioctl.h"

namespace korvo::killswitch {

class KillSwitchBuilder;

class MacOSKillSwitch {
 public:
  // Creates the anchors folder, writes the builder's rules to the rules file and syntax-tests
  // it. pf itself is not touched.
  static std::expected<MacOSKillSwitch, KillSwitchError> from_builder(KillSwitchBuilder builder);

  MacOSKillSwitch(MacOSKillSwitch&& other) noexcept;
  MacOSKillSwitch& operator=(MacOSKillSwitch&& other) noexcept;
  MacOSKillSwitch(const MacOSKillSwitch&) = delete;
  MacOSKillSwitch& operator=(const MacOSKillSwitch&) = delete;
  ~MacOSKillSwitch();

  // Switches pf on and loads the rules file into the anchor.
  std::expected<void, KillSwitchError> enable() const;
  // Rewrites the rules file and loads it; loading replaces the anchor's rules in one step, so
  // when it fails the rules in force stay.
  std::expected<void, KillSwitchError> reload_rules(const Config& config) const;
  // Flushes the anchor (errors ignored), then switches pf off for the whole system.
  std::expected<void, KillSwitchError> disable() const;
  std::expected<bool, KillSwitchError> pf_status() const;

  const std::string& anchor_name() const { return anchor_name_; }
  const std::string& rules_file() const { return rules_file_; }
  // "com.apple/" followed by the anchor name.
  std::string anchor_path() const;

 private:
  MacOSKillSwitch(Pfctl pfctl, std::string anchor_name, std::string rules_file);
  void release() noexcept;

  std::optional<Pfctl> pfctl_;  // empty once moved from
  std::string anchor_name_;
  std::string rules_file_;
};

}  // namespace korvo::killswitch
