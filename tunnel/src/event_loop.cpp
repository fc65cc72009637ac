// The packet pump of one running tunnel: utun device <-> engine <-> UDP, and the periodic timer.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <array>
#include <cstdlib>
#include <new>
#include <random>

#include <sys/socket.h>

#include "event_loop.h"

#include "common/text.h"
#include "tunnel/route.h"

namespace korvo::tunnel {

namespace {

// Packets taken from the device or the socket per wake-up, so a busy direction costs one poll
// per batch rather than per packet: the network side receives them with one recvmmsg, the device
// side sends what the engine made of them with one sendmmsg.
constexpr int kReadBatch = 64;
// Room for one encrypted packet of a device with an MTU up to 1500 (data header, tag, padding);
// a bigger packet takes the single-packet path.
constexpr std::size_t kSendSlot = 2048;
constexpr std::size_t kMaxOverhead = 64;

// Zero-filled memory that stays untouched (and so not resident) until the kernel writes into it.
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using ZeroedBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;
ZeroedBuffer zeroed(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (!p) throw std::bad_alloc();
  return ZeroedBuffer(p);
}

class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::chrono::nanoseconds period)
      : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    itimerspec spec{};
    spec.it_interval.tv_sec = period.count() / 1'000'000'000;
    spec.it_interval.tv_nsec = period.count() % 1'000'000'000;
    // The first tick completes at once (it is consumed here); the next comes one period later.
    spec.it_value = spec.it_interval;
    if (fd_ >= 0) timerfd_settime(fd_, 0, &spec, nullptr);
  }
  ~PeriodicTimer() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  int fd() const { return fd_; }
  // Collects expirations; missed ticks are kept and delivered one per call to take().
  void collect() {
    std::uint64_t n = 0;
    if (::read(fd_, &n, sizeof n) == sizeof n) pending_ += n;
  }
  bool ready() const { return pending_ > 0; }
  void take() { --pending_; }

 private:
  int fd_;
  std::uint64_t pending_ = 0;
};

class Loop {
 public:
  Loop(LoopParts& parts, const AbortToken& token)
      : parts_(parts),
        token_(token),
        ctx_(parts.shared->ctx),
        out_(*ctx_.output),
        device_(*parts.device),
        engine_(*parts.engine),
        socket_(*parts.socket),
        endpoint_(parts.endpoint) {}

  // False when aborted.
  bool run();

 private:
  void on_network();
  void on_device();
  void on_tick();
  void handle_datagram(std::span<const std::uint8_t> datagram);
  void handle_device_packet(std::size_t n);
  void flush_sends(int count);
  void send_network(std::span<const std::uint8_t> packet, const char* failure_prefix);
  void start_handshake(bool re_initiation);
  void write_device(std::span<const std::uint8_t> packet);

  LoopParts& parts_;
  const AbortToken& token_;
  const TunnelContext& ctx_;
  OutputSink& out_;
  platform::TunDevice& device_;
  TunnelEngine& engine_;
  UdpSocket& socket_;
  const SocketAddress endpoint_;

  std::chrono::nanoseconds handshake_refresh_after_{};
  bool verbose_handshake_ = false;
  std::size_t buffer_size_ = 0;
  std::vector<std::uint8_t> device_buf_;
  // kReadBatch network buffers of buffer_size each, one per datagram of a recvmmsg.
  ZeroedBuffer network_bufs_;
  std::vector<std::uint8_t> output_buf_;
  // Encrypted packets of one device batch, waiting for their sendmmsg.
  std::vector<std::uint8_t> send_slots_;
  std::array<mmsghdr, kReadBatch> recv_msgs_{};
  std::array<iovec, kReadBatch> recv_iovs_{};
  std::array<mmsghdr, kReadBatch> send_msgs_{};
  std::array<iovec, kReadBatch> send_iovs_{};
  sockaddr_storage endpoint_addr_{};
  socklen_t endpoint_len_ = 0;
};

bool Loop::run() {
  std::chrono::nanoseconds timer_interval;
  std::size_t buffer_size;
  {
    std::shared_lock read(parts_.shared->lock);
    const TunnelOptions& o = parts_.shared->state.options;
    timer_interval = o.timer_interval;
    handshake_refresh_after_ = o.handshake_refresh_after;
    buffer_size = o.buffer_size;
    verbose_handshake_ = o.verbose_handshake;
  }
  buffer_size_ = buffer_size;
  device_buf_.assign(buffer_size, 0);
  network_bufs_ = zeroed(buffer_size * kReadBatch);
  output_buf_.assign(buffer_size, 0);
  send_slots_.assign(kSendSlot * kReadBatch, 0);
  endpoint_len_ = endpoint_.to_sockaddr(endpoint_addr_);
  for (int i = 0; i < kReadBatch; ++i) {
    recv_iovs_[i] = {network_bufs_.get() + i * buffer_size, buffer_size};
    recv_msgs_[i].msg_hdr.msg_iov = &recv_iovs_[i];
    recv_msgs_[i].msg_hdr.msg_iovlen = 1;
    send_msgs_[i].msg_hdr.msg_name = &endpoint_addr_;
    send_msgs_[i].msg_hdr.msg_namelen = endpoint_len_;
    send_msgs_[i].msg_hdr.msg_iov = &send_iovs_[i];
    send_msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  PeriodicTimer timer(timer_interval);
  out_.out("Starting WireGuard tunnel event loop...");

  std::mt19937_64 rng{std::random_device{}()};
  pollfd fds[5] = {
      {parts_.shutdown->fd(), POLLIN, 0}, {timer.fd(), POLLIN, 0}, {device_.fd(), POLLIN, 0},
      {socket_.fd(), POLLIN, 0},          {token_.fd(), POLLIN, 0},
  };
  for (;;) {
    int n = ::poll(fds, 5, timer.ready() ? 0 : -1);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed: " + os_error_text(errno));
    if (token_.aborted()) return false;
    if (n <= 0 && !timer.ready()) continue;

    if (fds[1].revents & POLLIN) timer.collect();
    bool ready[4] = {
        (fds[0].revents & POLLIN) != 0 && parts_.shutdown->ready(),
        timer.ready(),
        (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0,
        (fds[3].revents & (POLLIN | POLLERR)) != 0,
    };
    // Fair selection: a random starting branch each pass, then cyclic order.
    const unsigned first = static_cast<unsigned>(rng() & 3);
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned branch = (first + i) & 3;
      if (!ready[branch]) continue;
      switch (branch) {
        case 0:
          out_.out("Shutting down tunnel event loop...");
          return true;
        case 1:
          timer.take();
          on_tick();
          break;
        case 2:
          on_device();
          break;
        case 3:
          on_network();
          break;
      }
      break;
    }
  }
}

void Loop::send_network(std::span<const std::uint8_t> packet, const char* failure_prefix) {
  if (auto sent = socket_.send_to(packet, endpoint_); !sent) {
    out_.err(fmt::format("{}: {}", failure_prefix, os_error_text(sent.error())));
  }
}

void Loop::write_device(std::span<const std::uint8_t> packet) {
  for (;;) {
    auto written = device_.write(packet);
    if (written) return;
    if (written.error() == EINTR) continue;
    if (written.error() == EAGAIN || written.error() == EWOULDBLOCK) {
      pollfd p{device_.fd(), POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    out_.err("Failed to write to TUN: " + os_error_text(written.error()));
    return;
  }
}

void Loop::on_network() {
  int n = 0;
  do {
    n = ::recvmmsg(socket_.fd(), recv_msgs_.data(), kReadBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) out_.err("UDP read error: " + os_error_text(errno));
    return;
  }
  for (int i = 0; i < n; ++i) {
    handle_datagram(std::span<const std::uint8_t>(network_bufs_.get() + i * buffer_size_, recv_msgs_[i].msg_len));
  }
}

void Loop::handle_datagram(std::span<const std::uint8_t> datagram) {
  EngineResult r = engine_.decapsulate(datagram, output_buf_);
  switch (r.kind) {
    case EngineResult::Kind::WriteToTunnelV4:
    case EngineResult::Kind::WriteToTunnelV6:
      write_device(r.packet);
      return;
    case EngineResult::Kind::WriteToNetwork:
      out_.out(fmt::format("Sending handshake response ({} bytes)", r.packet.size()));
      if (auto sent = socket_.send_to(r.packet, endpoint_); !sent) {
        out_.err("Failed to send handshake response: " + os_error_text(sent.error()));
        return;
      }
      break;
    case EngineResult::Kind::Done:
      out_.out("WireGuard operation completed successfully");
      break;
    case EngineResult::Kind::Error:
      out_.err(fmt::format("Decapsulation error: {}", r.error));
      return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  out_.out(fmt::format("Handshake completed! Last handshake: SystemTime {{ tv_sec: {}, tv_nsec: {} }}",
                       secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
}

void Loop::on_device() {
  int queued = 0;
  for (int i = 0; i < kReadBatch; ++i) {
    auto n = device_.read(device_buf_);
    if (!n) {
      if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) out_.err("TUN read error: " + os_error_text(n.error()));
      break;
    }
    if (*n + kMaxOverhead > kSendSlot) {
      // Keeps the order of the datagrams: what is queued goes first.
      flush_sends(queued);
      queued = 0;
      handle_device_packet(*n);
      continue;
    }
    std::span<std::uint8_t> slot(send_slots_.data() + queued * kSendSlot, kSendSlot);
    EngineResult r = engine_.encapsulate(std::span<const std::uint8_t>(device_buf_.data(), *n), slot);
    if (r.kind == EngineResult::Kind::WriteToNetwork) {
      send_iovs_[queued] = {r.packet.data(), r.packet.size()};
      ++queued;
    } else if (r.kind == EngineResult::Kind::Error) {
      out_.err(fmt::format("Encapsulation error: {}", r.error));
    }
  }
  flush_sends(queued);
}

void Loop::flush_sends(int count) {
  int sent = 0;
  while (sent < count) {
    int n = ::sendmmsg(socket_.fd(), send_msgs_.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      // Back-pressure: wait until the socket takes more.
      pollfd p{socket_.fd(), POLLOUT, 0};
      ::poll(&p, 1, errno == ENOBUFS ? 1 : -1);
      continue;
    }
    // This packet is lost; the others still go.
    out_.err("Failed to send packet: " + os_error_text(errno));
    ++sent;
  }
}

void Loop::handle_device_packet(std::size_t n) {
  EngineResult r = engine_.encapsulate(std::span<const std::uint8_t>(device_buf_.data(), n), output_buf_);
  if (r.kind == EngineResult::Kind::WriteToNetwork) {
    send_network(r.packet, "Failed to send packet");
  } else if (r.kind == EngineResult::Kind::Error) {
    out_.err(fmt::format("Encapsulation error: {}", r.error));
  }
}

void Loop::on_tick() {
  {
    TunnelShared& sh = *parts_.shared;
    std::unique_lock write(sh.lock);
    if (!sh.state.server_route_configured) {
      const IpAddress ip = endpoint_.address;
      if (auto gw = get_default_gateway_for_endpoint(ctx_, ip)) {
        out_.out(fmt::format("[#] Network connectivity detected! Adding server route {} via {}", ip.to_string(),
                             gw->to_string()));
        if (auto handle = ctx_.routing->open()) {
          const std::uint8_t prefix = ip.is_v4() ? 32 : 128;
          if ((*handle)->add(platform::RouteEntry{ip, prefix, *gw, std::nullopt})) {
            out_.out("[#] Successfully added server route! VPN recovered from network disconnect");
            sh.state.routes.push_back(RouteInfo{ip, prefix, *gw, std::nullopt});
            sh.state.server_route_configured = true;
          }
        }
      }
    }
  }

  if (EngineResult r = engine_.update_timers(output_buf_); r.kind == EngineResult::Kind::WriteToNetwork) {
    send_network(r.packet, "Failed to send packet");
  }

  auto since = engine_.time_since_last_handshake();
  if (!since) {
    if (verbose_handshake_) out_.out("No handshake completed yet, initiating new handshake...");
    start_handshake(false);
  } else if (*since > handshake_refresh_after_) {
    if (verbose_handshake_)
      out_.out(fmt::format("Handshake expired ({} since last), initiating new handshake...", format_duration(*since)));
    start_handshake(true);
  } else if (verbose_handshake_) {
    out_.out(fmt::format("Handshake still valid ({} since last)", format_duration(*since)));
  }
}

void Loop::start_handshake(bool re_initiation) {
  EngineResult r = engine_.format_handshake_initiation(output_buf_, true);
  if (r.kind != EngineResult::Kind::WriteToNetwork) return;
  if (verbose_handshake_) {
    out_.out(fmt::format("Sending handshake {} ({} bytes)", re_initiation ? "re-initiation" : "initiation",
                         r.packet.size()));
  }
  send_network(r.packet, "Failed to send handshake");
}

}  // namespace

bool run_event_loop(LoopParts parts, const AbortToken& token) {
  bool finished = Loop(parts, token).run();
  // Release in the loop's order: socket, engine, device (closing it removes the interface),
  // the shutdown receiver, then the state handle.
  parts.socket.reset();
  parts.engine.reset();
  parts.device.reset();
  parts.shutdown.reset();
  parts.shared.reset();
  return finished;
}

}  // namespace korvo::tunnel
