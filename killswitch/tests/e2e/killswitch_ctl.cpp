// Drives the kill-switch library with the platform defaults, as the daemon would, for the
// enforcement tests.
//   killswitch_ctl enable [--allow CIDR]... [--tunnel CIDR]... [--tunnel-interface IF]
//                         [--udp-endpoint IP:PORT]...
//       builds and enables, then leaves without ending the instance's life, so pf stays on
//       (--tunnel: allowed on the tunnel interface IF only)
//   killswitch_ctl reload [the same options]
//       replaces the anchor's rules and leaves pf as it is
//   killswitch_ctl disable

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "killswitch/builder.h"
#include "killswitch/config_builder.h"
#include "platform/paths.h"

using namespace korvo::killswitch;

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  ConfigBuilder config;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--allow") {
      config = std::move(config).allow_cidr(argv[i + 1]);
    } else if (flag == "--tunnel") {
      config = std::move(config).allow_on_tunnel(argv[i + 1]);
    } else if (flag == "--tunnel-interface") {
      config = std::move(config).tunnel_interface(argv[i + 1]);
    } else if (flag == "--udp-endpoint") {
      config = std::move(config).allow_udp_endpoint(argv[i + 1]);
    }
  }
  const Config rules = std::move(config).build();
  auto ks = KillSwitchBuilder(Pfctl(std::make_shared<korvo::SystemProcessRunner>(),
                                    korvo::platform::default_tools().pfctl),
                              korvo::platform::default_paths().pf_anchors_dir)
                .with_config(rules)
                .with_anchor_name("korvo_vpn_killswitch")
                .build();
  if (!ks) {
    std::fprintf(stderr, "%s\n", ks.error().display().c_str());
    return 1;
  }
  std::expected<void, KillSwitchError> r;
  if (cmd == "enable") {
    r = ks->enable();
  } else if (cmd == "reload") {
    r = ks->reload_rules(rules);
  } else {
    r = ks->disable();
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  if (cmd != "disable") std::_Exit(0);  // keep the kill switch on
  return 0;
}
