#pragma once
// The platform kill switch as the daemon's wrapper sees it: one pf anchor whose instance stands
// for a kill switch that is on; releasing the instance switches it off (result ignored).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/process.h"
#include "killswitch/config.h"

namespace korvo::daemon {

class PlatformKillSwitch {
 public:
  virtual ~PlatformKillSwitch() = default;
  // Failures carry the library error's display text.
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> reload_rules(const killswitch::Config& config) = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> pf_status() = 0;
};

// Writes and checks the rules file for `config` under `anchor_name`; pf is not touched.
using PlatformKillSwitchFactory =
    std::function<std::expected<std::unique_ptr<PlatformKillSwitch>, std::string>(
        killswitch::Config config, const std::string& anchor_name)>;

// The library's MacOSKillSwitch, run through `pfctl` with its rules files in `anchors_dir`.
PlatformKillSwitchFactory pf_killswitch_factory(std::shared_ptr<ProcessRunner> runner,
                                                std::string pfctl, std::string anchors_dir);

}  // namespace korvo::daemon
