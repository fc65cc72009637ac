#pragma once
// What the event-loop task owns, and its body.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "common/ip.h"
#include "common/zeroed_buffer.h"
#include "platform/tun.h"
#include "platform/udp_batch.h"
#include "runtime/shutdown_channel.h"
#include "runtime/task.h"
#include "tunnel/engine.h"
#include "tunnel/lib.h"
#include "tunnel/tunnel.h"

namespace korvo::tunnel {

// A timerfd on the monotonic clock. Created by start, so that a failure is start's error; armed
// by the loop when it begins.
class PeriodicTimer {
 public:
  // The errno when the timerfd cannot be created.
  static std::expected<std::unique_ptr<PeriodicTimer>, int> create();
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // The first tick comes one period from now.
  void arm(std::chrono::nanoseconds period);
  int fd() const { return fd_; }
  // Collects expirations; missed ticks are kept and delivered one per call to take().
  void collect();
  bool ready() const { return pending_ > 0; }
  void take() { --pending_; }

 private:
  explicit PeriodicTimer(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t pending_ = 0;
};

struct LoopParts {
  std::shared_ptr<TunnelShared> shared;
  std::unique_ptr<ShutdownReceiver> shutdown;
  std::unique_ptr<PeriodicTimer> timer;
  std::unique_ptr<platform::TunDevice> device;
  std::unique_ptr<TunnelEngine> engine;
  std::unique_ptr<UdpSocket> socket;
  SocketAddress endpoint;
};

// Packets taken from the device or the socket per wake-up, so a busy direction costs one poll
// per batch rather than per packet.
inline constexpr int kReadBatch = 64;
// Messages per receive when the kernel coalesces datagrams (each holds up to 64 of them).
inline constexpr int kCoalescedReadBatch = 8;

class EventLoop {
 public:
  // Copies the options and the first peer's allowed IPs (read lock) and allocates the buffers.
  explicit EventLoop(LoopParts& parts);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Until the shutdown channel fires (true) or the task is aborted (false).
  bool run(const AbortToken& token);

  // The branches, each handled to its end; run() calls them when their source is ready.
  void on_tick();
  void on_device();
  void on_network();

 private:
  void handle_datagram(std::span<const std::uint8_t> datagram);
  void send_queued();
  void flush_sends();
  void flush_device();
  void send_network(std::span<const std::uint8_t> packet, const char* failure_prefix);
  void start_handshake(bool re_initiation);
  void deliver(std::span<std::uint8_t> packet);

  LoopParts& parts_;
  const TunnelContext& ctx_;
  OutputSink& out_;
  platform::TunDevice& device_;
  TunnelEngine& engine_;
  UdpSocket& socket_;
  const SocketAddress endpoint_;

  std::chrono::nanoseconds timer_interval_{};
  std::chrono::nanoseconds handshake_refresh_after_{};
  bool verbose_handshake_ = false;
  std::size_t buffer_size_ = 0;
  // The first peer's allowed IPs, host bits cleared: decrypted packets must come from inside.
  std::vector<IpNetwork> allowed_sources_;

  // A device whose reads keep failing (its interface is gone) is read again only after a pause.
  std::chrono::nanoseconds device_retry_delay_{0};
  std::chrono::steady_clock::time_point device_resume_at_{};

  // One slot per packet of a batch, each big enough for the largest packet and its overhead:
  // the device's packets are encrypted in place in theirs, and the datagrams' packets are
  // decrypted into theirs and stay there until the batch is written.
  std::size_t slot_size_ = 0;
  ZeroedBuffer send_slots_;
  ZeroedBuffer deliver_slots_;
  std::vector<std::uint8_t> output_buf_;
  std::vector<std::span<const std::uint8_t>> queued_sends_;
  std::vector<std::span<std::uint8_t>> queued_writes_;
  std::unique_ptr<platform::UdpBatchSender> sender_;
  std::unique_ptr<platform::UdpBatchReceiver> receiver_;
  sockaddr_storage endpoint_addr_{};
  socklen_t endpoint_len_ = 0;
};

// The task's body: runs the loop, then releases everything it owns.
bool run_event_loop(LoopParts parts, const AbortToken& token);

}  // namespace korvo::tunnel
