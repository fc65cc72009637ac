#include "tunnel/tunnel.h"

#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "event_loop.h"
#include "tunnel/interface.h"
#include "tunnel/lib.h"
#include "util/error_make.h"

namespace korvo::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr auto kEventLoopStopLimit = 5s;
constexpr auto kInterfaceSettle = 100ms;
constexpr std::size_t kHandshakeBufferSize = 65536;

std::string list_text(const std::vector<IpAddress>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

}  // namespace

WireGuardTunnelState::WireGuardTunnelState(WireGuardConfig c, TunnelOptions o)
    : config(std::move(c)), options(o) {}

WireGuardTunnelState::~WireGuardTunnelState() = default;

TunnelShared::TunnelShared(TunnelContext c, WireGuardConfig config, TunnelOptions options)
    : ctx(std::move(c)), state(std::move(config), options) {}

std::expected<WireGuardTunnel, KorvoError> WireGuardTunnel::create(WireGuardConfig config, TunnelContext ctx) {
  return create_with_options(std::move(config), TunnelOptions{}, std::move(ctx));
}

std::expected<WireGuardTunnel, KorvoError> WireGuardTunnel::create_with_options(WireGuardConfig config,
                                                                                TunnelOptions options,
                                                                                TunnelContext ctx) {
  if (auto valid = validate_config(config); !valid) return std::unexpected(std::move(valid.error()));
  return WireGuardTunnel(std::make_shared<TunnelShared>(std::move(ctx), std::move(config), options));
}

std::expected<void, KorvoError> WireGuardTunnel::validate_config(const WireGuardConfig& config) {
  if (!config.private_key) return std::unexpected(make::missing_private_key());
  if (config.peers.empty()) return std::unexpected(make::no_peers());
  for (std::size_t i = 0; i < config.peers.size(); ++i) {
    if (!config.peers[i].endpoint) return std::unexpected(make::missing_peer_field(i, "endpoint"));
    if (!config.peers[i].persistent_keepalive)
      return std::unexpected(make::missing_peer_field(i, "persistent_keepalive"));
  }
  return {};
}

WireGuardTunnel::~WireGuardTunnel() {
  if (!shared_) return;  // moved from
  TunnelShared& sh = *shared_;
  OutputSink& out = *sh.ctx.output;
  // Never wait here: the owner may be dropping the tunnel while start holds the lock.
  std::shared_lock read(sh.lock, std::try_to_lock);
  if (!read.owns_lock()) return;
  if (sh.state.status != TunnelStatus::Starting && sh.state.status != TunnelStatus::Running) return;
  out.err("Warning: WireGuardTunnel dropped while still running!");
  out.err("This may leave system resources (routes, addresses, interface) in an inconsistent state.");
  out.err("Please call stop() explicitly before dropping the tunnel.");
  if (!sh.state.event_loop_handle) return;
  out.err("Attempting to abort event loop...");
  read.unlock();
  std::unique_lock write(sh.lock, std::try_to_lock);
  if (!write.owns_lock()) return;
  std::unique_ptr<EventLoopTask> handle = std::move(sh.state.event_loop_handle);
  handle->abort();
  out.err("Event loop aborted");
  handle.reset();
}

std::expected<void, KorvoError> WireGuardTunnel::start(const InterfaceHook& on_interface) {
  std::string failure;
  try {
    return start_steps(on_interface);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Whatever got that far is undone as after a failed event-loop start, and the tunnel is not
  // left Starting.
  TunnelShared& sh = *shared_;
  WireGuardTunnelState& s = sh.state;
  std::unique_lock lock(sh.lock);
  if (s.status == TunnelStatus::Starting) {
    if (auto sender = std::move(s.shutdown_sender)) (void)sender->send();
    if (auto handle = std::move(s.event_loop_handle)) {
      lock.unlock();
      (void)handle->wait_for(kEventLoopStopLimit);
      lock.lock();
    }
    full_cleanup_after_failed_loop_start(lock);
    s.status = TunnelStatus::Stopped;
  }
  return std::unexpected(make::generic("Tunnel start failed: " + failure));
}

std::expected<void, KorvoError> WireGuardTunnel::start_steps(const InterfaceHook& on_interface) {
  TunnelShared& sh = *shared_;
  const TunnelContext& ctx = sh.ctx;
  OutputSink& out = *ctx.output;
  std::unique_lock lock(sh.lock);
  WireGuardTunnelState& s = sh.state;

  switch (s.status) {
    case TunnelStatus::Stopped:
      break;
    case TunnelStatus::Starting:
      return std::unexpected(make::generic("Tunnel is already starting"));
    case TunnelStatus::Running:
      return std::unexpected(make::generic("Tunnel is already running"));
    case TunnelStatus::Stopping:
      return std::unexpected(make::generic("Tunnel is stopping, wait for it to stop first"));
  }
  s.status = TunnelStatus::Starting;
  // Every failure below leaves the tunnel Stopped; what was created so far is closed as the
  // locals go out of scope (the device last, which removes the interface).
  auto fail = [&](KorvoError e) -> std::expected<void, KorvoError> {
    s.status = TunnelStatus::Stopped;
    return std::unexpected(std::move(e));
  };

  auto tun_config = create_tun_config(s.config);
  if (!tun_config) return fail(make::tun_creation_failed(display(tun_config.error())));
  auto device = create_tun_device(ctx, *tun_config);
  if (!device) return fail(std::move(device.error()));
  const std::string interface_name = (*device)->name();
  if (on_interface) on_interface(interface_name);
  auto engine = create_wireguard_tun(ctx, s.config, 1);
  if (!engine) return fail(std::move(engine.error()));
  auto socket = create_udp_socket(ctx, s.config);
  if (!socket) return fail(std::move(socket.error()));

  auto addresses = configure_interface_addresses(ctx, interface_name, s.config);
  if (!addresses) return fail(make::tun_creation_failed(display(addresses.error())));
  s.configured_addresses = std::move(*addresses);

  auto routes = configure_routes(ctx, interface_name, s.config);
  if (!routes) return fail(make::generic("Failed to configure routes: " + display(routes.error())));
  s.server_route_configured =
      std::any_of(routes->begin(), routes->end(), [](const RouteInfo& r) { return r.gateway.has_value(); });
  if (!s.server_route_configured) {
    out.err("Warning: Server route not configured (no internet connection)");
    out.err("VPN will auto-recover when network connectivity is restored");
  }
  s.routes = std::move(*routes);

  if (!s.config.dns.empty()) {
    auto manager = std::make_unique<DnsManager>(ctx.runner, ctx.tools.networksetup, ctx.output,
                                                saved_dns_path(ctx));
    DnsConfig dns_config;
    for (const auto& a : s.config.dns) dns_config.dns_servers.push_back(a.to_string());
    if (auto applied = manager->apply(dns_config); !applied) {
      if (!s.routes.empty()) {
        (void)cleanup_routes(ctx, s.routes);
        s.routes.clear();
      }
      if (!s.configured_addresses.empty()) {
        (void)cleanup_interface_addresses(ctx, interface_name, s.configured_addresses);
        s.configured_addresses.clear();
      }
      manager.reset();
      return fail(make::generic("Failed to configure DNS: " + display(applied.error())));
    }
    s.dns_manager = std::move(manager);
    out.out(fmt::format("DNS configured: {}", list_text(s.config.dns)));
  }

  s.device = std::move(*device);
  s.engine = std::move(*engine);
  s.udp_socket = std::move(*socket);
  s.interface_name = interface_name;
  lock.unlock();

  if (auto handshake = perform_handshake(); !handshake) {
    out.err("Warning: Initial handshake failed: " + display(handshake.error()));
    out.err("Tunnel will remain up and handshake will be retried automatically");
  }

  if (auto loop = start_event_loop(); !loop) {
    lock.lock();
    out.out("Event loop failed to start, performing full cleanup...");
    full_cleanup_after_failed_loop_start(lock);
    s.status = TunnelStatus::Stopped;
    return std::unexpected(std::move(loop.error()));
  }

  lock.lock();
  s.status = TunnelStatus::Running;
  out.out("WireGuard tunnel started successfully on interface: " + interface_name);
  return {};
}

std::expected<void, KorvoError> WireGuardTunnel::perform_handshake() {
  std::chrono::nanoseconds limit;
  {
    std::shared_lock read(shared_->lock);
    limit = shared_->state.options.handshake_timeout;
  }
  return perform_handshake_with_timeout_internal(limit);
}

std::expected<void, KorvoError> WireGuardTunnel::perform_handshake_with_timeout_internal(
    std::chrono::nanoseconds limit) {
  TunnelShared& sh = *shared_;
  OutputSink& out = *sh.ctx.output;
  std::unique_lock lock(sh.lock);
  WireGuardTunnelState& s = sh.state;
  // A stop that ran since the hand-over took these; the event-loop start reports it.
  if (!s.engine) return std::unexpected(make::generic("WireGuard tunnel not available"));
  if (!s.udp_socket) return std::unexpected(make::generic("UDP socket not available"));
  if (s.config.peers.empty() || !s.config.peers.front().endpoint)
    return std::unexpected(make::missing_peer_field(0, "endpoint"));
  TunnelEngine& engine = *s.engine;
  const UdpSocket& socket = *s.udp_socket;
  const SocketAddress endpoint = *s.config.peers.front().endpoint;

  std::vector<std::uint8_t> output(kHandshakeBufferSize);
  std::vector<std::uint8_t> input(kHandshakeBufferSize);

  EngineResult init = engine.format_handshake_initiation(output, true);
  if (init.kind == EngineResult::Kind::Error) {
    out.err(fmt::format("Handshake initiation formatting failed: {}", init.error));
    out.err("Event loop will retry handshake periodically");
    return {};
  }
  if (init.kind != EngineResult::Kind::WriteToNetwork) {
    out.err("Unexpected result from format_handshake_initiation: " + describe(init));
    out.err("Event loop will retry handshake periodically");
    return {};
  }
  out.out(fmt::format("Sending handshake initiation ({} bytes)", init.packet.size()));
  if (!socket.send_to(init.packet, endpoint)) return std::unexpected(make::send_failed(init.packet.size()));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t received = 0;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(make::handshake_timeout(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    pollfd p{socket.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make::receive_failed());
    }
    if (ready == 0) continue;
    auto n = socket.try_recv(input);
    if (n) {
      received = *n;
      break;
    }
    if (n.error() == EAGAIN || n.error() == EWOULDBLOCK || n.error() == EINTR) continue;
    return std::unexpected(make::receive_failed());
  }
  out.out(fmt::format("Received handshake response ({} bytes)", received));

  EngineResult reply = engine.decapsulate(std::span<const std::uint8_t>(input.data(), received), output);
  switch (reply.kind) {
    case EngineResult::Kind::Error:
      return std::unexpected(make::handshake_validation_failed(std::string(reply.error)));
    case EngineResult::Kind::Done:
      out.out("WireGuard handshake completed successfully!");
      break;
    case EngineResult::Kind::WriteToNetwork:
      out.out(fmt::format("Sending handshake confirmation ({} bytes)", reply.packet.size()));
      if (!socket.send_to(reply.packet, endpoint))
        return std::unexpected(make::send_failed(reply.packet.size()));
      out.out("WireGuard handshake completed successfully!");
      break;
    case EngineResult::Kind::WriteToTunnelV4:
    case EngineResult::Kind::WriteToTunnelV6:
      out.out("Handshake in progress, continuing...");
      break;
  }
  return {};
}

std::expected<void, KorvoError> WireGuardTunnel::start_event_loop() {
  TunnelShared& sh = *shared_;
  WireGuardTunnelState& s = sh.state;
  auto channel = make_shutdown_channel();
  if (!channel) return std::unexpected(make::generic("Failed to create shutdown channel: " + os_error_text(channel.error())));
  auto timer = PeriodicTimer::create();
  if (!timer) return std::unexpected(make::generic("Failed to create event loop timer: " + os_error_text(timer.error())));
  auto& [sender, receiver] = *channel;

  LoopParts parts;
  {
    std::unique_lock lock(sh.lock);
    s.shutdown_sender = std::move(sender);
    parts.device = std::move(s.device);
    if (!parts.device) return std::unexpected(make::generic("TUN device not available"));
    parts.engine = std::move(s.engine);
    if (!parts.engine) return std::unexpected(make::generic("WireGuard tunnel not available"));
    parts.socket = std::move(s.udp_socket);
    if (!parts.socket) return std::unexpected(make::generic("UDP socket not available"));
    if (s.config.peers.empty() || !s.config.peers.front().endpoint)
      return std::unexpected(make::missing_peer_field(0, "endpoint"));
    parts.endpoint = *s.config.peers.front().endpoint;
  }
  parts.shared = shared_;
  parts.shutdown = std::move(receiver);
  parts.timer = std::move(*timer);

  // std::function needs a copyable callable; the parts move into the loop when it starts.
  auto holder = std::make_shared<LoopParts>(std::move(parts));
  auto task = EventLoopTask::spawn([holder](const AbortToken& token) {
    return run_event_loop(std::move(*holder), token);
  });
  if (!task) return std::unexpected(make::generic("Failed to spawn event loop: " + task.error()));

  std::unique_lock lock(sh.lock);
  s.event_loop_handle = std::move(*task);
  return {};
}

void WireGuardTunnel::full_cleanup_after_failed_loop_start(std::unique_lock<std::shared_mutex>& lock) {
  TunnelShared& sh = *shared_;
  const TunnelContext& ctx = sh.ctx;
  OutputSink& out = *ctx.output;
  WireGuardTunnelState& s = sh.state;

  if (auto manager = std::move(s.dns_manager)) (void)manager->cleanup();
  if (!s.routes.empty()) {
    (void)cleanup_routes(ctx, s.routes);
    s.routes.clear();
  }
  const std::optional<std::string> name = s.interface_name;
  if (!s.configured_addresses.empty() && name) {
    (void)cleanup_interface_addresses(ctx, *name, s.configured_addresses);
    s.configured_addresses.clear();
  }
  s.device.reset();
  s.engine.reset();
  s.udp_socket.reset();
  s.interface_name.reset();

  if (name) {
    lock.unlock();
    std::this_thread::sleep_for(kInterfaceSettle);
    if (interface_exists(ctx, *name)) {
      out.err(fmt::format("Warning: Interface {} still exists after event loop failure, attempting forced removal",
                          *name));
      if (auto forced = force_delete_interface(ctx, *name)) {
        out.out(fmt::format("Successfully forced deletion of interface {}", *name));
      } else {
        out.err("Failed to force delete interface: " + display(forced.error()));
      }
    }
    lock.lock();
  }
}

namespace {
// Called with the lock held.
void end_stop_in_progress(TunnelShared& sh) {
  sh.state.stop_in_progress = false;
  sh.stop_ended.notify_all();
}
}  // namespace

std::expected<void, KorvoError> WireGuardTunnel::stop() {
  TunnelShared& sh = *shared_;
  const TunnelContext& ctx = sh.ctx;
  OutputSink& out = *ctx.output;
  WireGuardTunnelState& s = sh.state;
  std::unique_lock lock(sh.lock);

  if (s.status == TunnelStatus::Stopped) return {};
  s.status = TunnelStatus::Stopping;

  if (auto manager = std::move(s.dns_manager)) {
    out.out("Restoring original DNS configuration...");
    if (auto r = manager->cleanup(); !r) out.err("Failed to cleanup DNS settings: " + display(r.error()));
  }

  if (!s.routes.empty()) {
    out.out(fmt::format("Cleaning up {} configured routes...", s.routes.size()));
    if (auto r = cleanup_routes(ctx, s.routes); !r) out.err("Failed to cleanup routes: " + display(r.error()));
    s.routes.clear();
  }

  if (!s.configured_addresses.empty() && s.interface_name) {
    out.out(fmt::format("Cleaning up {} configured addresses...", s.configured_addresses.size()));
    (void)cleanup_interface_addresses(ctx, *s.interface_name, s.configured_addresses);
    s.configured_addresses.clear();
  }

  if (auto sender = std::move(s.shutdown_sender)) (void)sender->send();

  if (auto handle = std::move(s.event_loop_handle)) {
    s.stop_in_progress = true;
    lock.unlock();
    out.out("Waiting for event loop to finish...");
    if (auto outcome = handle->wait_for(kEventLoopStopLimit); !outcome) {
      out.err("Warning: Event loop did not finish within timeout");
    } else if (outcome->kind == TaskOutcome::Kind::Finished) {
      out.out("Event loop finished successfully");
    } else {
      out.err("Event loop task panicked: " + outcome->debug());
    }
    handle.reset();
    lock.lock();
    if (s.status == TunnelStatus::Stopped) {
      end_stop_in_progress(sh);
      return {};
    }
  } else if (s.stop_in_progress) {
    // Another stop is waiting for the loop, which still uses the device: that stop tears it down.
    sh.stop_ended.wait(lock, [&s] { return !s.stop_in_progress; });
    if (s.status == TunnelStatus::Stopped) return {};
  }

  const std::optional<std::string> name = s.interface_name;
  s.device.reset();
  s.engine.reset();
  s.udp_socket.reset();
  s.interface_name.reset();

  if (name) {
    lock.unlock();
    std::this_thread::sleep_for(kInterfaceSettle);
    if (!interface_exists(ctx, *name)) {
      out.out(fmt::format("Interface {} successfully removed", *name));
    } else {
      out.err(fmt::format("Warning: Interface {} still exists after cleanup, attempting forced removal", *name));
      if (auto forced = force_delete_interface(ctx, *name)) {
        out.out(fmt::format("Successfully forced deletion of interface {}", *name));
      } else {
        out.err("Failed to force delete interface: " + display(forced.error()));
      }
    }
    lock.lock();
  }

  s.status = TunnelStatus::Stopped;
  end_stop_in_progress(sh);
  out.out("WireGuard tunnel stopped");
  return {};
}

std::expected<void, KorvoError> WireGuardTunnel::force_delete_interface(const TunnelContext& ctx,
                                                                        const std::string& interface_name) {
  ctx.output->out("[#] Attempting to bring down interface " + interface_name);
  auto run = ctx.runner->run(ctx.tools.ifconfig, {interface_name, "down"});
  if (!run) return std::unexpected(make::generic("Failed to run ifconfig down: " + run.error().message()));
  if (!run->success()) {
    return std::unexpected(make::generic("Failed to bring down interface: " + run->stderr_text()));
  }
  std::this_thread::sleep_for(kInterfaceSettle);
  if (interface_exists(ctx, interface_name)) {
    ctx.output->err(fmt::format("Warning: Interface {} still exists after forced down", interface_name));
  }
  return {};
}

bool WireGuardTunnel::interface_exists(const TunnelContext& ctx, const std::string& interface_name) {
  auto run = ctx.runner->run(ctx.tools.ifconfig, {interface_name});
  return run && run->success();
}

TunnelStatus WireGuardTunnel::status() const {
  std::shared_lock read(shared_->lock);
  return shared_->state.status;
}

std::optional<std::string> WireGuardTunnel::interface_name() const {
  std::shared_lock read(shared_->lock);
  return shared_->state.interface_name;
}

std::vector<RouteInfo> WireGuardTunnel::routes() const {
  std::shared_lock read(shared_->lock);
  return shared_->state.routes;
}

std::vector<AllowedIp> WireGuardTunnel::configured_addresses() const {
  std::shared_lock read(shared_->lock);
  return shared_->state.configured_addresses;
}

bool WireGuardTunnel::server_route_configured() const {
  std::shared_lock read(shared_->lock);
  return shared_->state.server_route_configured;
}

bool WireGuardTunnel::has_dns_manager() const {
  std::shared_lock read(shared_->lock);
  return static_cast<bool>(shared_->state.dns_manager);
}

}  // namespace korvo::tunnel
