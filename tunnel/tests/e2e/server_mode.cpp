// The driver's server mode, for the benchmark of this library against itself: the built-in
// engine as the responding peer on a fixed UDP port, with a device of its own, pumped by the
// tunnel's own event loop once the client's first initiation has shown where the client is.
//
//   tunnel_driver --server --private-key-file F --peer-key K --listen PORT --address CIDR
//                 --allowed-ip CIDR... [--no-offload]
//
// Lines: "driver: server listening on PORT with IF", "driver: server running on IF for A:P",
// "driver: stopping", "driver: peak rss N KiB". SIGTERM or SIGINT stop it.

#include "server_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver_output.h"
#include "event_loop.h"
#include "runtime/shutdown_channel.h"
#include "runtime/task.h"
#include "tunnel/configuration.h"
#include "tunnel/context.h"
#include "tunnel/interface.h"
#include "tunnel/lib.h"
#include "tunnel/tunnel.h"

namespace korvo::tunnel {
namespace {

using driver::fail;
using driver::must;
using driver::say;

struct ServerArgs {
  std::string private_key_file, peer_key, address;
  std::vector<std::string> allowed_ips;
  std::uint16_t port = 0;
  bool offload = true;
};

ServerArgs parse(int argc, char** argv) {
  ServerArgs a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(k + " needs a value");
      return argv[++i];
    };
    if (k == "--server") continue;
    else if (k == "--private-key-file") a.private_key_file = value();
    else if (k == "--peer-key") a.peer_key = value();
    else if (k == "--listen") a.port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (k == "--address") a.address = value();
    else if (k == "--allowed-ip") a.allowed_ips.push_back(value());
    else if (k == "--no-offload") a.offload = false;
    else fail("unknown argument " + k);
  }
  if (a.port == 0 || a.address.empty() || a.allowed_ips.empty()) fail("--listen, --address and --allowed-ip are needed");
  return a;
}

WireGuardConfig build(const ServerArgs& a) {
  std::ifstream in(a.private_key_file);
  std::string key;
  std::getline(in, key);
  auto peer = must(PeerConfigBuilder::from_base64_key(a.peer_key), "peer key");
  // The endpoint is learnt from the client's first initiation; this one only satisfies the model.
  peer = must(std::move(peer).endpoint_from_str("127.0.0.1:9"), "endpoint");
  peer = std::move(peer).persistent_keepalive(0);
  for (const auto& ip : a.allowed_ips) peer = must(std::move(peer).allowed_ip_from_str(ip), "allowed ip");
  auto config = must(WireGuardConfigBuilder().private_key_from_base64(key), "private key");
  config = must(std::move(config).address_from_str(a.address), "address");
  config = std::move(config).peer(must(std::move(peer).build(), "peer"));
  return must(std::move(config).build(), "config");
}

std::unique_ptr<UdpSocket> listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
  auto socket = std::make_unique<UdpSocket>(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    fail("bind: " + std::string(std::strerror(errno)));
  }
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return socket;
}

// Answers initiations until one is accepted; the client's address comes with it. False when a
// signal came first.
std::optional<SocketAddress> first_handshake(UdpSocket& socket, TunnelEngine& engine, int signals) {
  std::vector<std::uint8_t> in(65536), out(65536);
  for (;;) {
    pollfd p[2] = {{socket.fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) fail("poll: " + std::string(std::strerror(errno)));
    if (p[1].revents & POLLIN) return std::nullopt;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(socket.fd(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) continue;
    EngineResult r = engine.decapsulate(std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n)), out);
    if (r.kind != EngineResult::Kind::WriteToNetwork) continue;
    const SocketAddress client = SocketAddress::from_sockaddr(from);
    if (auto sent = socket.send_to(r.packet, client); !sent) fail("handshake response: " + std::string(std::strerror(sent.error())));
    return client;
  }
}

}  // namespace

int run_server_mode(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  const ServerArgs args = parse(argc, argv);
  const WireGuardConfig config = build(args);
  TunnelContext ctx = default_tunnel_context();

  auto tun_config = must(create_tun_config(config), "device configuration");
  tun_config.offload = args.offload;
  auto device = must(create_tun_device(ctx, tun_config), "device");
  auto engine = must(create_wireguard_tun(ctx, config, 1), "engine");
  auto socket = listen_on(args.port);
  say("server listening on " + std::to_string(args.port) + " with " + device->name());

  auto client = first_handshake(*socket, *engine, signal_fd);
  if (client) {
    auto channel = make_shutdown_channel();
    auto timer = PeriodicTimer::create();
    if (!channel || !timer) fail("loop resources");
    auto shared = std::make_shared<TunnelShared>(ctx, config, TunnelOptions{});
    // No route of its own to repair: the server is reached directly.
    shared->state.server_route_configured = true;
    const std::string name = device->name();
    LoopParts parts;
    parts.shared = shared;
    parts.shutdown = std::move(channel->second);
    parts.timer = std::move(*timer);
    parts.device = std::move(device);
    parts.engine = std::move(engine);
    parts.socket = std::move(socket);
    parts.endpoint = *client;
    auto holder = std::make_shared<LoopParts>(std::move(parts));
    auto task = EventLoopTask::spawn([holder](const AbortToken& token) { return run_event_loop(std::move(*holder), token); });
    if (!task) fail("event loop: " + task.error());
    say("server running on " + name + " for " + client->to_string());
    signalfd_siginfo info{};
    while (::read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
    }
    say("stopping");
    channel->first->send();
    if (!(*task)->wait_for(std::chrono::seconds(5))) say("event loop did not end");
  } else {
    say("stopping");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  say("peak rss " + std::to_string(usage.ru_maxrss) + " KiB");
  return 0;
}

}  // namespace korvo::tunnel
