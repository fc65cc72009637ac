#include "netlink_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvo::platform::netlink {

Request::Request(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_HDRLEN;
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  buf_.resize(NLMSG_HDRLEN);
  std::memcpy(buf_.data(), &h, sizeof h);
}

void Request::append(const void* data, std::size_t len) {
  const std::size_t at = buf_.size();
  buf_.resize(at + NLMSG_ALIGN(len), 0);
  std::memcpy(buf_.data() + at, data, len);
  header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
}

void Request::attr(std::uint16_t type, const void* data, std::size_t len) {
  rtattr a{};
  a.rta_type = type;
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  const std::size_t at = buf_.size();
  buf_.resize(at + RTA_SPACE(len), 0);
  std::memcpy(buf_.data() + at, &a, sizeof a);
  if (len > 0) std::memcpy(buf_.data() + at + RTA_LENGTH(0), data, len);
  header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
}

Attributes::Attributes(const rtattr* first, std::size_t len) {
  int remaining = static_cast<int>(len);
  for (const rtattr* a = first; RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
    const std::uint16_t type = a->rta_type & NLA_TYPE_MASK;
    if (type >= by_type_.size()) by_type_.resize(type + 1, nullptr);
    by_type_[type] = a;
  }
}

const rtattr* Attributes::get(std::uint16_t type) const {
  return type < by_type_.size() ? by_type_[type] : nullptr;
}

std::span<const std::uint8_t> Attributes::data(std::uint16_t type) const {
  const rtattr* a = get(type);
  if (a == nullptr) return {};
  return {static_cast<const std::uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a)};
}

bool Attributes::u32(std::uint16_t type, std::uint32_t& out) const {
  auto d = data(type);
  if (d.size() != sizeof out) return false;
  std::memcpy(&out, d.data(), sizeof out);
  return true;
}

std::expected<Socket, int> Socket::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return Socket(fd);
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), seq_(other.seq_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    seq_ = other.seq_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, int> Socket::send(Request& request) {
  nlmsghdr* h = request.header();
  h->nlmsg_seq = ++seq_;
  h->nlmsg_pid = 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto bytes = request.bytes();
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> Socket::receive(
    std::uint32_t seq, const std::function<void(const nlmsghdr&)>* on_message) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    // Peek first so that a message larger than the buffer is never truncated.
    ssize_t n = ::recv(fd_, buf.data(), 0, MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (static_cast<std::size_t>(n) > buf.size()) buf.resize(static_cast<std::size_t>(n));
    n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != seq) continue;  // a late reply to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(EPROTO);
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        return std::unexpected(-e->error);
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        int status = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status))
          std::memcpy(&status, NLMSG_DATA(h), sizeof status);
        if (status < 0) return std::unexpected(-status);
        return {};
      }
      if (on_message != nullptr) (*on_message)(*h);
    }
  }
}

std::expected<void, int> Socket::execute(Request& request) {
  request.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (auto sent = send(request); !sent) return sent;
  return receive(seq_, nullptr);
}

std::expected<void, int> Socket::dump(Request& request,
                                      const std::function<void(const nlmsghdr&)>& on_message) {
  request.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  if (auto sent = send(request); !sent) return sent;
  return receive(seq_, &on_message);
}

}  // namespace korvo::platform::netlink
