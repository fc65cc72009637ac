#pragma once
// What the tunnel manager needs of a tunnel object: start and stop. The library's
// WireGuardTunnel is the real one; tests plug in their own.

#include <expected>
#include <functional>
#include <memory>

#include "tunnel/configuration.h"
#include "tunnel/context.h"
#include "tunnel/errors.h"
#include "tunnel/tunnel.h"

namespace korvo::daemon {

class ManagedTunnel {
 public:
  virtual ~ManagedTunnel() = default;
  // Blocking: returns once the tunnel runs or has failed (and undone what it did).
  // `on_interface` gets the interface name as soon as the device exists, before its first
  // address, with the tunnel's lock held.
  virtual std::expected<void, KorvoError> start(const tunnel::InterfaceHook& on_interface) = 0;
  // Blocking; a stopped tunnel answers at once.
  virtual std::expected<void, KorvoError> stop() = 0;
};

// A new, not started tunnel object for a checked configuration.
using TunnelFactory =
    std::function<std::expected<std::shared_ptr<ManagedTunnel>, KorvoError>(WireGuardConfig config)>;

// WireGuardTunnel objects of the tunnel library with the given context.
TunnelFactory wireguard_tunnel_factory(tunnel::TunnelContext context);

}  // namespace korvo::daemon
