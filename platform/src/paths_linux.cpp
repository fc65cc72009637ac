#include "platform/paths.h"

#include "platform_config.h"

namespace korvo::platform {

const ToolPaths& default_tools() {
  static const ToolPaths tools{
      .ifconfig = KORVO_STANDIN_DIR "/ifconfig",
      .route = KORVO_STANDIN_DIR "/route",
      .networksetup = KORVO_STANDIN_DIR "/networksetup",
      .pfctl = KORVO_STANDIN_DIR "/pfctl",
      .security = KORVO_STANDIN_DIR "/security",
  };
  return tools;
}

const SystemPaths& default_paths() {
  static const SystemPaths paths{
      .log_root = "/var/log",
      .runtime_dir = "/run",
      .tmp_dir = "/tmp",
      .pf_anchors_dir = "/etc/pf.anchors",
      .keychain_root = "/var/lib/korvovpn/keychain",
      .system_keychain = "/var/lib/korvovpn/keychain/System.keychain",
      .resolv_conf = "/etc/resolv.conf",
  };
  return paths;
}

const char* platform_name() { return "Linux"; }

}  // namespace korvo::platform
