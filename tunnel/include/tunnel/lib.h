#pragma once
// The pieces a running tunnel needs: utun device, engine instance, UDP socket.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "common/ip.h"
#include "platform/tun.h"
#include "tunnel/configuration.h"
#include "tunnel/context.h"
#include "tunnel/errors.h"

namespace korvo::tunnel {

// An IPv4 UDP socket, non-blocking, never connected.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  // Waits until the socket takes the datagram; errno on failure.
  std::expected<void, int> send_to(std::span<const std::uint8_t> data, const SocketAddress& to) const;
  // One datagram; EAGAIN when none is queued.
  std::expected<std::size_t, int> try_recv(std::span<std::uint8_t> buf) const;

 private:
  int fd_;
};

std::expected<std::unique_ptr<platform::TunDevice>, KorvoError> create_tun_device(
    const TunnelContext& ctx, const platform::TunConfig& configuration);

std::expected<std::unique_ptr<TunnelEngine>, KorvoError> create_wireguard_tun(const TunnelContext& ctx,
                                                                              WireGuardConfig config,
                                                                              std::uint32_t index);

// Binds "0.0.0.0:0" and prints where the packets will go.
std::expected<std::unique_ptr<UdpSocket>, KorvoError> create_udp_socket(const TunnelContext& ctx,
                                                                        WireGuardConfig config);

}  // namespace korvo::tunnel
