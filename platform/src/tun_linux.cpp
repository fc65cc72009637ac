// The utun device on a Linux TUN interface: bare IP packets (no packet information header),
// named utun%d unless a name is given, and removed by the kernel when the descriptor is closed.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "platform/tun.h"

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
  LinuxTunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~LinuxTunDevice() override { ::close(fd_); }

  const std::string& name() const override { return name_; }
  int fd() const override { return fd_; }

  std::expected<std::size_t, int> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  std::expected<void, int> write(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return {};
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

 private:
  int fd_;
  std::string name_;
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) return os_failure(errno);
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

  return std::make_unique<LinuxTunDevice>(tun.release(), std::string(name));
}

}  // namespace korvo::platform
