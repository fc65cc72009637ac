// Batched UDP with UDP_SEGMENT on sends and UDP_GRO on receives.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/udp_batch.h"

namespace korvo::platform {
namespace {

constexpr std::size_t kSegmentControl = CMSG_SPACE(sizeof(std::uint16_t));
constexpr std::size_t kGroControl = CMSG_SPACE(sizeof(int));
// The most a UDP message carries: 65535 less the UDP header (and for IPv4 the IP header).
constexpr std::size_t kMaxPayloadV4 = 65535 - 20 - 8;
constexpr std::size_t kMaxPayloadV6 = 65535 - 8;

}  // namespace

UdpBatchSender::UdpBatchSender(int fd, bool offload, SendmmsgCall sendmmsg_call)
    : fd_(fd),
      segmentation_(false),
      sendmmsg_(sendmmsg_call ? std::move(sendmmsg_call)
                              : SendmmsgCall([](int f, mmsghdr* m, unsigned n) { return ::sendmmsg(f, m, n, 0); })) {
  if (offload) {
    int value = 0;
    socklen_t length = sizeof value;
    segmentation_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
  }
}

std::vector<std::size_t> UdpBatchSender::group(std::span<const std::size_t> sizes, bool v6, bool segmentation) {
  std::vector<std::size_t> out;
  group_into(sizes, v6, segmentation, out);
  return out;
}

void UdpBatchSender::group_into(std::span<const std::size_t> sizes, bool v6, bool segmentation,
                                std::vector<std::size_t>& out) {
  out.clear();
  const std::size_t limit = v6 ? kMaxPayloadV6 : kMaxPayloadV4;
  for (std::size_t i = 0; i < sizes.size();) {
    const std::size_t size = sizes[i];
    std::size_t count = 1;
    std::size_t total = size;
    if (segmentation && size > 0) {
      // The kernel cuts at the first datagram's size, so only a last one may be shorter.
      while (i + count < sizes.size() && count < kMaxSegments) {
        const std::size_t next = sizes[i + count];
        if (next == 0 || next > size || total + next > limit) break;
        total += next;
        ++count;
        if (next < size) break;
      }
    }
    out.push_back(count);
    i += count;
  }
}

void UdpBatchSender::send(std::span<const std::span<const std::uint8_t>> datagrams, const sockaddr* to,
                          socklen_t to_length, const std::function<void(int)>& failed) {
  sizes_.clear();
  for (const auto& d : datagrams) sizes_.push_back(d.size());
  group_into(sizes_, to->sa_family == AF_INET6, segmentation_, groups_);
  const std::vector<std::size_t>& groups = groups_;
  messages_.assign(groups.size(), mmsghdr{});
  parts_.resize(datagrams.size());
  control_.assign(groups.size() * kSegmentControl, 0);
  std::size_t first = 0;
  for (std::size_t m = 0; m < groups.size(); ++m) {
    msghdr& h = messages_[m].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = to_length;
    h.msg_iov = &parts_[first];
    h.msg_iovlen = groups[m];
    for (std::size_t j = 0; j < groups[m]; ++j) {
      parts_[first + j] = {const_cast<std::uint8_t*>(datagrams[first + j].data()), datagrams[first + j].size()};
    }
    // A message of one datagram goes without the control message: an unused control buffer
    // is refused by some kernels.
    if (groups[m] > 1) {
      h.msg_control = control_.data() + m * kSegmentControl;
      h.msg_controllen = kSegmentControl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(sizes_[first]);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    first += groups[m];
  }

  std::size_t sent = 0;
  std::size_t sent_datagrams = 0;
  while (sent < messages_.size()) {
    const int n = sendmmsg_(fd_, messages_.data() + sent, static_cast<unsigned>(messages_.size() - sent));
    if (n > 0) {
      for (int k = 0; k < n; ++k) sent_datagrams += messages_[sent + static_cast<std::size_t>(k)].msg_hdr.msg_iovlen;
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      // Back-pressure: wait until the socket takes more.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, error == ENOBUFS ? 1 : -1);
      continue;
    }
    const msghdr& h = messages_[sent].msg_hdr;
    if (h.msg_controllen != 0 && (error == EIO || error == EINVAL)) {
      // The egress device cannot take segmentation (no checksum offload, say): from here on
      // every datagram goes as a message of its own, starting with this message's.
      segmentation_ = false;
      send(datagrams.subspan(sent_datagrams), to, to_length, failed);
      return;
    }
    for (std::size_t k = 0; k < h.msg_iovlen; ++k) failed(error);
    sent_datagrams += h.msg_iovlen;
    ++sent;
  }
}

UdpBatchReceiver::UdpBatchReceiver(int fd, std::size_t slots, std::size_t slot_size, bool offload)
    : fd_(fd), slots_(slots), slot_size_(slot_size), buffers_(zeroed_buffer(slots * slot_size)) {
  // A coalesced run can be as long as any UDP message.
  if (offload && slot_size >= 65535) {
    int on = 1;
    if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
      // Reading the option back works from Linux 5.12 on; earlier UDP_GRO is left off.
      int value = 0;
      socklen_t length = sizeof value;
      coalescing_ = ::getsockopt(fd, SOL_UDP, UDP_GRO, &value, &length) == 0 && value != 0;
      if (!coalescing_) {
        int off = 0;
        ::setsockopt(fd, SOL_UDP, UDP_GRO, &off, sizeof off);
      }
    }
  }
  messages_.assign(slots, mmsghdr{});
  parts_.resize(slots);
  control_.assign(slots * kGroControl, 0);
  for (std::size_t i = 0; i < slots; ++i) {
    parts_[i] = {buffers_.get() + i * slot_size, slot_size};
    messages_[i].msg_hdr.msg_iov = &parts_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
}

void UdpBatchReceiver::split(const std::uint8_t* run, std::size_t length, std::size_t segment,
                             std::vector<std::span<const std::uint8_t>>& out) {
  for (std::size_t at = 0; at < length; at += segment) {
    out.emplace_back(run + at, std::min(segment, length - at));
  }
}

std::expected<std::span<const std::span<const std::uint8_t>>, int> UdpBatchReceiver::receive(std::size_t messages) {
  const std::size_t slots = std::min(messages, slots_);
  for (std::size_t i = 0; i < slots; ++i) {
    msghdr& h = messages_[i].msg_hdr;
    h.msg_control = coalescing_ ? control_.data() + i * kGroControl : nullptr;
    h.msg_controllen = coalescing_ ? kGroControl : 0;
    h.msg_flags = 0;
  }
  int n;
  do {
    n = ::recvmmsg(fd_, messages_.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  datagrams_.clear();
  for (int i = 0; i < n; ++i) {
    msghdr& h = messages_[static_cast<std::size_t>(i)].msg_hdr;
    const std::uint8_t* base = buffers_.get() + static_cast<std::size_t>(i) * slot_size_;
    const std::size_t length = messages_[static_cast<std::size_t>(i)].msg_len;
    int segment = 0;
    if (coalescing_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      }
    }
    if (segment > 0 && length > static_cast<std::size_t>(segment)) {
      split(base, length, static_cast<std::size_t>(segment), datagrams_);
    } else {
      datagrams_.emplace_back(base, length);
    }
  }
  return std::span<const std::span<const std::uint8_t>>(datagrams_);
}

}  // namespace korvo::platform
