#pragma once
// Per-platform locations: system tools and the folders the programs use. Only each program's
// main (and tests that run real binaries) read these defaults; components take them as arguments.

#include <string>

namespace korvo::platform {

struct ToolPaths {
  std::string ifconfig;
  std::string route;
  std::string networksetup;
  std::string pfctl;
  std::string security;
};

// Absolute paths of the system tools on this platform.
const ToolPaths& default_tools();

struct SystemPaths {
  std::string log_root;          // "/Library/Logs" on macOS
  std::string runtime_dir;       // "/var/run" on macOS
  std::string tmp_dir;           // "/tmp"
  std::string pf_anchors_dir;    // "/etc/pf.anchors"
  std::string keychain_root;     // file-backed secret store root (Linux)
  std::string system_keychain;   // "/Library/Keychains/System.keychain" on macOS
  std::string resolv_conf;       // system resolver configuration
};

const SystemPaths& default_paths();

// Name of the platform actually running, for texts that name it ("macOS", "Linux").
const char* platform_name();

}  // namespace korvo::platform
