#pragma once
// The plugin "http": set-up (plugin state with the shared cookie store and the hook) and the
// command handler for "fetch", "fetch_send", "fetch_read_body" and "fetch_cancel".

#include <memory>
#include <optional>
#include <string>

#include "http_bridge/client_builder.h"
#include "shell/app.h"

namespace korvo::http_bridge {

// Internal settings of the plugin, not reachable from web content.
struct BridgeOptions {
  // PEM trust anchors used instead of the system's CA store (tests). Verification stays on.
  std::optional<std::string> trust_anchors_pem;
};

std::unique_ptr<shell::Plugin> init_with_config(std::optional<HttpClientHook> hook, BridgeOptions options = {});

}  // namespace korvo::http_bridge
