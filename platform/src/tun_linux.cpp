// The utun device on a Linux TUN interface: bare IP packets (no packet information header),
// named utun%d unless a name is given, and removed by the kernel when the descriptor is closed.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/tun.h"
#include "tun_linux.h"
#include "tun_offload_linux.h"

namespace korvo::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(int fd, std::string name, TunOffloads offloads, WritevCall writev_call)
      : fd_(fd), name_(std::move(name)), offloads_(offloads), merge_(offloads.tcp_segmentation),
        writev_(writev_call ? std::move(writev_call) : WritevCall(::writev)) {
    if (offloads_.virtio_header) read_buffer_.resize(offload::kVirtioHeaderSize + offload::kMaxPacketSize);
  }
  ~LinuxTunDevice() override { ::close(fd_); }

  const std::string& name() const override { return name_; }
  int fd() const override { return fd_; }
  TunOffloads offloads() const override { return offloads_; }
  bool pending() const override { return !splitter_.done(); }

  std::expected<std::size_t, int> read(std::span<std::uint8_t> buf) override {
    if (!offloads_.virtio_header) return read_some(buf.data(), buf.size());
    auto packet = read_packet(buf);
    if (!packet) return std::unexpected(packet.error());
    if (packet->data() != buf.data()) {
      if (packet->size() > buf.size()) return std::unexpected(EMSGSIZE);
      std::memcpy(buf.data(), packet->data(), packet->size());
    }
    return packet->size();
  }

  std::expected<void, int> write(std::span<const std::uint8_t> packet) override {
    if (!offloads_.virtio_header) {
      for (;;) {
        const ssize_t n = ::write(fd_, packet.data(), packet.size());
        if (n >= 0) return {};
        if (errno != EINTR) return std::unexpected(errno);
      }
    }
    iovec parts[2] = {{plain_header_, sizeof plain_header_},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      if (writev_(fd_, parts, 2) >= 0) return {};
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  std::expected<std::span<const std::uint8_t>, int> read_packet(std::span<std::uint8_t> slot) override {
    if (!offloads_.virtio_header) return TunDevice::read_packet(slot);
    if (splitter_.done()) {
      auto n = read_some(read_buffer_.data(), read_buffer_.size());
      if (!n) return std::unexpected(n.error());
      if (*n <= offload::kVirtioHeaderSize) return std::unexpected(EINVAL);
      const auto header = offload::VirtioHeader::decode(read_buffer_.data());
      auto packet = std::span(read_buffer_).subspan(offload::kVirtioHeaderSize, *n - offload::kVirtioHeaderSize);
      if (auto ok = splitter_.reset(header, packet); !ok) return std::unexpected(ok.error());
    }
    return splitter_.next(slot);
  }

  void write_packets(std::span<const std::span<std::uint8_t>> packets,
                     const std::function<void(int)>& failed) override {
    if (!offloads_.virtio_header) return TunDevice::write_packets(packets, failed);
    if (!merge_) {
      for (const auto& packet : packets) write_parts_or_report(packet, failed);
      return;
    }
    coalescer_.plan(packets);
    const auto& parts = coalescer_.parts();
    for (const auto& w : coalescer_.writes()) {
      const int error = write_parts(parts.data() + w.first_part, static_cast<int>(w.part_count));
      if (error == 0) continue;
      if (w.packets > 1 && error == EINVAL) {
        // Some kernels take the header yet refuse merged writes: from here on every packet goes
        // on its own, starting with this write's.
        merge_ = false;
        coalescer_.unmerge(w, packets, [&](std::size_t i) { write_parts_or_report(packets[i], failed); });
        continue;
      }
      for (std::size_t k = 0; k < w.packets; ++k) failed(error);
    }
  }

 private:
  std::expected<std::size_t, int> read_some(std::uint8_t* buf, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  // 0 or errno; waits while the device cannot take the write.
  int write_parts(const iovec* parts, int count) {
    for (;;) {
      if (writev_(fd_, parts, count) >= 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return errno;
    }
  }

  void write_parts_or_report(std::span<std::uint8_t> packet, const std::function<void(int)>& failed) {
    iovec parts[2] = {{plain_header_, sizeof plain_header_}, {packet.data(), packet.size()}};
    if (const int error = write_parts(parts, 2); error != 0) failed(error);
  }

  int fd_;
  std::string name_;
  TunOffloads offloads_;
  bool merge_;
  WritevCall writev_;
  std::uint8_t plain_header_[offload::kVirtioHeaderSize] = {};
  std::vector<std::uint8_t> read_buffer_;
  offload::Splitter splitter_;
  offload::Coalescer coalescer_;
};

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

// Fills an ifreq address field; only IPv4 goes through these ioctls.
bool put_v4(sockaddr& out, const IpAddress& a) {
  if (!a.is_v4()) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&sin.sin_addr, a.bytes().data(), 4);
  std::memcpy(&out, &sin, sizeof sin);
  return true;
}

std::expected<void, int> set_v4(int sock, const char* name, unsigned long request,
                                const IpAddress& a) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, IFNAMSIZ);
  if (!put_v4(ifr.ifr_addr, a)) return std::unexpected(EAFNOSUPPORT);
  if (::ioctl(sock, request, &ifr) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<TunDevice>, std::string> create_tun_device(const TunConfig& config) {
  const std::string pattern = config.name.value_or("utun%d");
  if (pattern.empty() || pattern.size() >= IFNAMSIZ || pattern.find('\0') != std::string::npos)
    return os_failure(EINVAL);

  // Close-on-exec: a tool started meanwhile must not keep the interface alive.
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.get() < 0) return os_failure(errno);

  ifreq ifr{};
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  auto offloads = offload::attach_tun(tun.get(), ifr, config.offload, offload::TunControl::system());
  if (!offloads) return os_failure(offloads.error());
  char name[IFNAMSIZ + 1] = {};
  std::memcpy(name, ifr.ifr_name, IFNAMSIZ);

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return os_failure(errno);

  // The netmask follows the address: setting the address resets it to the class default.
  const std::pair<const std::optional<IpAddress>*, unsigned long> steps[] = {
      {&config.address, SIOCSIFADDR},
      {&config.destination, SIOCSIFDSTADDR},
      {&config.netmask, SIOCSIFNETMASK},
      {&config.broadcast, SIOCSIFBRDADDR},
  };
  for (const auto& [value, request] : steps) {
    if (!value->has_value()) continue;
    if (auto set = set_v4(sock.get(), name, request, **value); !set) return os_failure(set.error());
  }

  {
    ifreq mtu{};
    std::memcpy(mtu.ifr_name, name, IFNAMSIZ);
    mtu.ifr_mtu = config.mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &mtu) != 0) return os_failure(errno);
  }

  if (config.up) {
    ifreq flags{};
    std::memcpy(flags.ifr_name, name, IFNAMSIZ);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &flags) != 0) return os_failure(errno);
    flags.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &flags) != 0) return os_failure(errno);
  }

  return std::make_unique<LinuxTunDevice>(tun.release(), std::string(name), *offloads, nullptr);
}

std::unique_ptr<TunDevice> wrap_tun_descriptor(int fd, std::string name, TunOffloads offloads,
                                               WritevCall writev_call) {
  return std::make_unique<LinuxTunDevice>(fd, std::move(name), offloads, std::move(writev_call));
}

}  // namespace korvo::platform
