#include "killswitch/builder.h"
#include "killswitch/macos/killswitch.h"
#include "tunnel/killswitch/platform_killswitch.h"

namespace korvo::daemon {

namespace {

class PfKillSwitch final : public PlatformKillSwitch {
 public:
  explicit PfKillSwitch(killswitch::MacOSKillSwitch inner) : inner_(std::move(inner)) {}

  std::expected<void, std::string> enable() override { return text(inner_.enable()); }
  std::expected<void, std::string> reload_rules(const killswitch::Config& config) override {
    return text(inner_.reload_rules(config));
  }
  std::expected<void, std::string> disable() override { return text(inner_.disable()); }
  std::expected<bool, std::string> pf_status() override {
    auto status = inner_.pf_status();
    if (!status) return std::unexpected(status.error().display());
    return *status;
  }

 private:
  static std::expected<void, std::string> text(std::expected<void, killswitch::KillSwitchError> r) {
    if (!r) return std::unexpected(r.error().display());
    return {};
  }
  killswitch::MacOSKillSwitch inner_;
};

}  // namespace

PlatformKillSwitchFactory pf_killswitch_factory(std::shared_ptr<ProcessRunner> runner,
                                                std::string pfctl, std::string anchors_dir) {
  return [runner = std::move(runner), pfctl = std::move(pfctl), anchors_dir = std::move(anchors_dir)](
             killswitch::Config config, const std::string& anchor_name)
             -> std::expected<std::unique_ptr<PlatformKillSwitch>, std::string> {
    auto built = killswitch::KillSwitchBuilder(killswitch::Pfctl(runner, pfctl), anchors_dir)
                     .with_config(std::move(config))
                     .with_anchor_name(anchor_name)
                     .build();
    if (!built) return std::unexpected(built.error().display());
    return std::make_unique<PfKillSwitch>(std::move(*built));
  };
}

}  // namespace korvo::daemon
