// The packet pump of one running tunnel: utun device <-> engine <-> UDP, and the periodic timer.
#include "event_loop.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/text.h"
#include "tunnel/route.h"

namespace korvo::tunnel {

namespace {

using namespace std::chrono_literals;

// Room in front of a packet for the data message's header, so it is encrypted in place, and
// behind it for padding and tag.
constexpr std::size_t kHeadroom = 16;
constexpr std::size_t kMaxOverhead = 64;

// Pause after a failed device read, doubled for each further failure in a row.
constexpr std::chrono::nanoseconds kDeviceRetryFirst = 10ms;
constexpr std::chrono::nanoseconds kDeviceRetryMax = 1s;

// The source address of an IP packet; absent when the packet is too short to hold one.
std::optional<IpAddress> source_address(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  if (packet[0] >> 4 == 4 && packet.size() >= 20) {
    return IpAddress::v4({packet[12], packet[13], packet[14], packet[15]});
  }
  if (packet[0] >> 4 == 6 && packet.size() >= 40) {
    std::array<std::uint8_t, 16> bytes;
    std::copy_n(packet.begin() + 8, 16, bytes.begin());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<PeriodicTimer>, int> PeriodicTimer::create() {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return std::unique_ptr<PeriodicTimer>(new PeriodicTimer(fd));
}

PeriodicTimer::~PeriodicTimer() { ::close(fd_); }

void PeriodicTimer::arm(std::chrono::nanoseconds period) {
  itimerspec spec{};
  spec.it_interval.tv_sec = period.count() / 1'000'000'000;
  spec.it_interval.tv_nsec = period.count() % 1'000'000'000;
  // The first tick completes at once (it is consumed here); the next comes one period later.
  spec.it_value = spec.it_interval;
  timerfd_settime(fd_, 0, &spec, nullptr);
}

void PeriodicTimer::collect() {
  std::uint64_t n = 0;
  if (::read(fd_, &n, sizeof n) == sizeof n) pending_ += n;
}

EventLoop::EventLoop(LoopParts& parts)
    : parts_(parts),
      ctx_(parts.shared->ctx),
      out_(*ctx_.output),
      device_(*parts.device),
      engine_(*parts.engine),
      socket_(*parts.socket),
      endpoint_(parts.endpoint) {
  {
    std::shared_lock read(parts_.shared->lock);
    const WireGuardTunnelState& state = parts_.shared->state;
    timer_interval_ = state.options.timer_interval;
    handshake_refresh_after_ = state.options.handshake_refresh_after;
    buffer_size_ = state.options.buffer_size;
    verbose_handshake_ = state.options.verbose_handshake;
    if (!state.config.peers.empty()) {
      for (const AllowedIp& a : state.config.peers.front().allowed_ips) {
        allowed_sources_.push_back(IpNetwork{a.ip, a.prefix}.masked());
      }
    }
  }
  slot_size_ = buffer_size_ + kMaxOverhead;
  send_slots_ = zeroed_buffer(slot_size_ * kReadBatch);
  deliver_slots_ = zeroed_buffer(slot_size_ * kReadBatch);
  output_buf_.assign(buffer_size_, 0);
  queued_sends_.reserve(kReadBatch);
  queued_writes_.reserve(kReadBatch);
  endpoint_len_ = endpoint_.to_sockaddr(endpoint_addr_);
  sender_ = std::make_unique<platform::UdpBatchSender>(socket_.fd());
  receiver_ = std::make_unique<platform::UdpBatchReceiver>(socket_.fd(), kReadBatch, buffer_size_);
}

bool EventLoop::run(const AbortToken& token) {
  PeriodicTimer& timer = *parts_.timer;
  timer.arm(timer_interval_);
  out_.out("Starting WireGuard tunnel event loop...");

  std::mt19937_64 rng{std::random_device{}()};
  pollfd fds[5] = {
      {parts_.shutdown->fd(), POLLIN, 0}, {timer.fd(), POLLIN, 0}, {device_.fd(), POLLIN, 0},
      {socket_.fd(), POLLIN, 0},          {token.fd(), POLLIN, 0},
  };
  for (;;) {
    int timeout = -1;
    fds[2].fd = device_.fd();
    if (device_retry_delay_.count() != 0) {
      const auto left = device_resume_at_ - std::chrono::steady_clock::now();
      if (left > 0ns) {
        // Paused: poll ignores a negative descriptor.
        fds[2].fd = -1;
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    // Segments of the device's last read are handed out without the descriptor signalling them.
    const bool device_pending = fds[2].fd >= 0 && device_.pending();
    if (timer.ready() || device_pending) timeout = 0;
    int n = ::poll(fds, 5, timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed: " + os_error_text(errno));
    if (token.aborted()) return false;
    if (n <= 0 && !timer.ready() && !device_pending) continue;

    if (fds[1].revents & POLLIN) timer.collect();
    bool ready[4] = {
        (fds[0].revents & POLLIN) != 0 && parts_.shutdown->ready(),
        timer.ready(),
        device_pending || (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0),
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

void EventLoop::send_network(std::span<const std::uint8_t> packet, const char* failure_prefix) {
  if (auto sent = socket_.send_to(packet, endpoint_); !sent) {
    out_.err(fmt::format("{}: {}", failure_prefix, os_error_text(sent.error())));
  }
}

void EventLoop::on_network() {
  auto batch = receiver_->receive(receiver_->coalescing() ? kCoalescedReadBatch : kReadBatch);
  if (!batch) {
    if (batch.error() != EAGAIN && batch.error() != EWOULDBLOCK) {
      out_.err("UDP read error: " + os_error_text(batch.error()));
    }
    return;
  }
  for (std::span<const std::uint8_t> datagram : *batch) handle_datagram(datagram);
  flush_device();
}

void EventLoop::handle_datagram(std::span<const std::uint8_t> datagram) {
  if (queued_writes_.size() == kReadBatch) flush_device();
  std::span<std::uint8_t> slot(deliver_slots_.get() + queued_writes_.size() * slot_size_, slot_size_);
  EngineResult r = engine_.decapsulate(datagram, slot);
  if (r.kind == EngineResult::Kind::WriteToTunnelV4 || r.kind == EngineResult::Kind::WriteToTunnelV6) {
    deliver(r.packet);
    return;
  }
  // Packets of earlier datagrams go to the device before anything of this one is printed.
  flush_device();
  switch (r.kind) {
    case EngineResult::Kind::WriteToNetwork:
      out_.out(fmt::format("Sending handshake response ({} bytes)", r.packet.size()));
      if (auto sent = socket_.send_to(r.packet, endpoint_); !sent) {
        out_.err("Failed to send handshake response: " + os_error_text(sent.error()));
        return;
      }
      send_queued();
      break;
    case EngineResult::Kind::Done:
      out_.out("WireGuard operation completed successfully");
      break;
    case EngineResult::Kind::Error:
      out_.err(fmt::format("Decapsulation error: {}", r.error));
      return;
    default:
      return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  out_.out(fmt::format("Handshake completed! Last handshake: SystemTime {{ tv_sec: {}, tv_nsec: {} }}",
                       secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
}

// The engine holds the packets that came while it had no session; once its reply has gone out,
// they follow at once and in order.
void EventLoop::send_queued() {
  for (;;) {
    EngineResult r = engine_.decapsulate({}, output_buf_);
    if (r.kind != EngineResult::Kind::WriteToNetwork) return;
    send_network(r.packet, "Failed to send packet");
  }
}

// A decrypted packet reaches the device only from a source the peer may route to us. Packets
// that may go are written together at the end of the batch, where the device can merge a
// flow's segments.
void EventLoop::deliver(std::span<std::uint8_t> packet) {
  const std::optional<IpAddress> source = source_address(packet);
  const bool allowed =
      source && std::any_of(allowed_sources_.begin(), allowed_sources_.end(), [&](const IpNetwork& net) {
        return net.contains(*source);
      });
  if (!allowed) {
    flush_device();
    out_.err(fmt::format("Dropped packet from {}: source not in the peer's allowed IPs",
                         source ? source->to_string() : "an unreadable header"));
    return;
  }
  queued_writes_.push_back(packet);
}

void EventLoop::flush_device() {
  if (queued_writes_.empty()) return;
  device_.write_packets(queued_writes_, [&](int error) { out_.err("Failed to write to TUN: " + os_error_text(error)); });
  queued_writes_.clear();
}

void EventLoop::on_device() {
  for (int i = 0; i < kReadBatch; ++i) {
    std::uint8_t* slot = send_slots_.get() + queued_sends_.size() * slot_size_;
    auto packet = device_.read_packet(std::span<std::uint8_t>(slot + kHeadroom, buffer_size_));
    if (!packet) {
      const int error = packet.error();
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      out_.err("TUN read error: " + os_error_text(error));
      // A malformed or oversized packet was dropped; the device itself is fine.
      if (error == EINVAL || error == EMSGSIZE) continue;
      device_retry_delay_ =
          std::min(kDeviceRetryMax, device_retry_delay_.count() == 0 ? kDeviceRetryFirst : 2 * device_retry_delay_);
      device_resume_at_ = std::chrono::steady_clock::now() + device_retry_delay_;
      break;
    }
    device_retry_delay_ = 0ns;
    // In place when the packet lies in its slot, behind room for the message header.
    EngineResult r = engine_.encapsulate(*packet, std::span<std::uint8_t>(slot, slot_size_));
    if (r.kind == EngineResult::Kind::WriteToNetwork) {
      queued_sends_.push_back(r.packet);
    } else if (r.kind == EngineResult::Kind::Error) {
      out_.err(fmt::format("Encapsulation error: {}", r.error));
    }
  }
  flush_sends();
}

void EventLoop::flush_sends() {
  if (queued_sends_.empty()) return;
  sender_->send(queued_sends_, reinterpret_cast<const sockaddr*>(&endpoint_addr_), endpoint_len_,
                [&](int error) { out_.err("Failed to send packet: " + os_error_text(error)); });
  queued_sends_.clear();
}

void EventLoop::on_tick() {
  {
    TunnelShared& sh = *parts_.shared;
    std::unique_lock write(sh.lock);
    // A tick that waited for the lock while a stop removed the routes adds nothing after it.
    if (sh.state.status == TunnelStatus::Running && !sh.state.server_route_configured) {
      const IpAddress ip = endpoint_.address;
      if (auto gw = get_default_gateway_for_endpoint(ctx_, ip)) {
        out_.out(fmt::format("[#] Network connectivity detected! Adding server route {} via {}", ip.to_string(),
                             gw->to_string()));
        if (auto handle = ctx_.routing->open()) {
          const std::uint8_t prefix = ip.is_v4() ? 32 : 128;
          if ((*handle)->add(platform::RouteEntry{ip, prefix, *gw, std::nullopt})) {
            out_.out("[#] Successfully added server route! VPN recovered from network disconnect");
            sh.state.routes.push_back(RouteInfo{ip, prefix, *gw, std::nullopt});
            record_server_route(ctx_, sh.state.routes.back());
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

void EventLoop::start_handshake(bool re_initiation) {
  EngineResult r = engine_.format_handshake_initiation(output_buf_, true);
  if (r.kind != EngineResult::Kind::WriteToNetwork) return;
  if (verbose_handshake_) {
    out_.out(fmt::format("Sending handshake {} ({} bytes)", re_initiation ? "re-initiation" : "initiation",
                         r.packet.size()));
  }
  send_network(r.packet, "Failed to send handshake");
}

bool run_event_loop(LoopParts parts, const AbortToken& token) {
  bool finished = EventLoop(parts).run(token);
  // Release in the loop's order: timer, socket, engine, device (closing it removes the
  // interface), the shutdown receiver, then the state handle.
  parts.timer.reset();
  parts.socket.reset();
  parts.engine.reset();
  parts.device.reset();
  parts.shutdown.reset();
  parts.shared.reset();
  return finished;
}

}  // namespace korvo::tunnel
