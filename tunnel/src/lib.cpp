#include "tunnel/lib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/text.h"

#include "util/error_make.h"

namespace korvo::tunnel {

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, int> UdpSocket::send_to(std::span<const std::uint8_t> data, const SocketAddress& to) const {
  sockaddr_storage ss{};
  socklen_t len = to.to_sockaddr(ss);
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return std::unexpected(errno);
    // Back-pressure: wait until the socket takes the datagram.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, errno == ENOBUFS ? 1 : -1);
  }
}

std::expected<std::size_t, int> UdpSocket::try_recv(std::span<std::uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

std::expected<std::unique_ptr<platform::TunDevice>, KorvoError> create_tun_device(
    const TunnelContext& ctx, const platform::TunConfig& configuration) {
  auto device = ctx.tun_factory(configuration);
  if (!device) return std::unexpected(make::tun_creation_failed(device.error()));
  return std::move(*device);
}

std::expected<std::unique_ptr<TunnelEngine>, KorvoError> create_wireguard_tun(const TunnelContext& ctx,
                                                                              WireGuardConfig config,
                                                                              std::uint32_t index) {
  if (!config.private_key) return std::unexpected(make::missing_private_key());
  EngineParams params;
  params.private_key = *config.private_key;
  auto wipe = [&] { explicit_bzero(params.private_key.data(), params.private_key.size()); };
  if (config.peers.empty()) {
    wipe();
    return std::unexpected(make::no_peers());
  }
  const PeerConfig& peer = config.peers.front();
  if (!peer.persistent_keepalive) {
    wipe();
    return std::unexpected(make::missing_peer_field(0, "persistent_keepalive"));
  }
  params.peer_public_key = peer.public_key;
  params.preshared_key = peer.preshared_key;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*peer.persistent_keepalive).count();
  params.persistent_keepalive = static_cast<std::uint16_t>(seconds);
  params.index = index;
  auto engine = ctx.engine_factory(params);
  wipe();
  if (params.preshared_key) explicit_bzero(params.preshared_key->data(), params.preshared_key->size());
  if (!engine) return std::unexpected(make::tunnel_creation_failed(index, quoted(engine.error())));
  return std::move(*engine);
}

std::expected<std::unique_ptr<UdpSocket>, KorvoError> create_udp_socket(const TunnelContext& ctx,
                                                                        WireGuardConfig config) {
  if (config.peers.empty()) return std::unexpected(make::no_peers());
  const PeerConfig& peer = config.peers.front();
  if (!peer.endpoint) return std::unexpected(make::missing_peer_field(0, "endpoint"));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(make::bind_failed("0.0.0.0:0", errno));
  auto socket = std::make_unique<UdpSocket>(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(make::bind_failed("0.0.0.0:0", errno));
  }
  // Larger socket buffers keep bursts from the device from being dropped in the kernel.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ctx.output->out(fmt::format("UDP socket bound, will send packets to {}", peer.endpoint->to_string()));
  return socket;
}

}  // namespace korvo::tunnel
