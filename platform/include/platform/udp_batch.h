#pragma once
// Batched UDP on one socket, with the kernel's segmentation offloads where it has them: a run of
// equal-size datagrams to one destination leaves as one message (UDP_SEGMENT), and a receive can
// return runs of datagrams that the kernel kept together (UDP_GRO), which are cut apart here.
// Without the offloads every datagram is a message of its own, sent and received in batches.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "common/zeroed_buffer.h"

namespace korvo::platform {

using SendmmsgCall = std::function<int(int fd, mmsghdr* messages, unsigned count)>;

class UdpBatchSender {
 public:
  // Datagrams per message at most (older kernels take no more).
  static constexpr std::size_t kMaxSegments = 64;

  // offload false: never ask for segmentation. sendmmsg_call replaces the system call (tests).
  explicit UdpBatchSender(int fd, bool offload = true, SendmmsgCall sendmmsg_call = nullptr);

  // Sends the datagrams in order to one address, waiting while the socket cannot take more;
  // failed(errno) is called once for each datagram that could not be sent.
  void send(std::span<const std::span<const std::uint8_t>> datagrams, const sockaddr* to, socklen_t to_length,
            const std::function<void(int)>& failed);
  bool segmentation() const { return segmentation_; }

  // How many datagrams go into each message: a run of equal sizes, possibly ended by one shorter
  // datagram, within the limits of one UDP message.
  static std::vector<std::size_t> group(std::span<const std::size_t> sizes, bool v6, bool segmentation);

 private:
  static void group_into(std::span<const std::size_t> sizes, bool v6, bool segmentation, std::vector<std::size_t>& out);
  int send_messages(mmsghdr* messages, std::size_t count, std::size_t& sent);

  int fd_;
  bool segmentation_;
  SendmmsgCall sendmmsg_;
  std::vector<std::size_t> sizes_;
  std::vector<std::size_t> groups_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> parts_;
  std::vector<std::uint8_t> control_;
};

class UdpBatchReceiver {
 public:
  // slots messages of slot_size bytes each per receive; offload false: never ask for coalescing.
  UdpBatchReceiver(int fd, std::size_t slots, std::size_t slot_size, bool offload = true);

  // One receive of what is queued, into at most `messages` slots: the datagrams in order, valid
  // until the next call. EAGAIN when nothing is queued.
  std::expected<std::span<const std::span<const std::uint8_t>>, int> receive(std::size_t messages = SIZE_MAX);
  bool coalescing() const { return coalescing_; }

  // Cuts a run of `length` bytes into datagrams of `segment` bytes, the last possibly shorter.
  static void split(const std::uint8_t* run, std::size_t length, std::size_t segment,
                    std::vector<std::span<const std::uint8_t>>& out);

 private:
  int fd_;
  bool coalescing_ = false;
  std::size_t slots_;
  std::size_t slot_size_;
  ZeroedBuffer buffers_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> parts_;
  std::vector<std::uint8_t> control_;
  std::vector<std::span<const std::uint8_t>> datagrams_;
};

}  // namespace korvo::platform
