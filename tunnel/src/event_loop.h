#pragma once
// What the event-loop task owns, and its body.

#include <memory>

#include "common/ip.h"
#include "platform/tun.h"
#include "runtime/shutdown_channel.h"
#include "runtime/task.h"
#include "tunnel/engine.h"
#include "tunnel/lib.h"
#include "tunnel/tunnel.h"

namespace korvo::tunnel {

struct LoopParts {
  std::shared_ptr<TunnelShared> shared;
  std::unique_ptr<ShutdownReceiver> shutdown;
  std::unique_ptr<platform::TunDevice> device;
  std::unique_ptr<TunnelEngine> engine;
  std::unique_ptr<UdpSocket> socket;
  SocketAddress endpoint;
};

// Runs until the shutdown channel fires (true) or the task is aborted (false); releases
// everything it owns before returning.
bool run_event_loop(LoopParts parts, const AbortToken& token);

}  // namespace korvo::tunnel
