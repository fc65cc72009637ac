#pragma once
// The plugin "http": set-up (plugin state with the shared cookie store and the hook) and the
// command handler for "fetch", "fetch_send", "fetch_read_body" and "fetch_cancel".

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http_bridge/client_builder.h"
#include "http_bridge/transfer.h"
#include "shell/app.h"

namespace korvo::http_bridge {

// Internal settings of the plugin, not reachable from web content.
struct BridgeOptions {
  // PEM trust anchors used instead of the system's CA store (tests). Verification stays on.
  std::optional<std::string> trust_anchors_pem;
  // The transfers' idle poll (tests set one far beyond their bounds, so that a worker that is
  // not woken shows as a hang rather than as a slow answer).
  std::chrono::milliseconds transfer_idle_poll = kTransferIdlePoll;
};

std::unique_ptr<shell::Plugin> init_with_config(std::optional<HttpClientHook> hook, BridgeOptions options = {});

}  // namespace korvo::http_bridge
