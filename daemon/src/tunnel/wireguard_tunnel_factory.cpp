#include "tunnel/managed_tunnel.h"
#include "tunnel/tunnel.h"

namespace korvo::daemon {

namespace {

class LibraryTunnel final : public ManagedTunnel {
 public:
  explicit LibraryTunnel(tunnel::WireGuardTunnel inner) : inner_(std::move(inner)) {}
  std::expected<void, KorvoError> start(const tunnel::InterfaceHook& on_interface) override {
    return inner_.start(on_interface);
  }
  std::expected<void, KorvoError> stop() override { return inner_.stop(); }

 private:
  tunnel::WireGuardTunnel inner_;
};

}  // namespace

TunnelFactory wireguard_tunnel_factory(tunnel::TunnelContext context) {
  return [context = std::move(context)](WireGuardConfig config)
             -> std::expected<std::shared_ptr<ManagedTunnel>, KorvoError> {
    auto created = tunnel::WireGuardTunnel::create(std::move(config), context);
    if (!created) return std::unexpected(std::move(created.error()));
    return std::make_shared<LibraryTunnel>(std::move(*created));
  };
}

}  // namespace korvo::daemon
