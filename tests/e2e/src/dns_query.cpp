#include "e2e/dns_query.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "dns_message.h"
#include "socket_address.h"

namespace korvo::e2e {

std::expected<DnsReply, std::string> dns_query(const std::string& server, const std::string& name,
                                               const std::string& type,
                                               std::chrono::milliseconds timeout) {
  uint16_t qtype = 0;
  if (type == "A") qtype = dns::kTypeA;
  else if (type == "AAAA") qtype = dns::kTypeAAAA;
  else return std::unexpected("unsupported query type " + type);
  auto address = parse_socket_address(server);
  if (!address) return std::unexpected("'" + server + "' is not ADDR:PORT");

  int fd = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // connect() so that only the server's replies reach this socket.
  if (::connect(fd, address->get(), address->length) != 0)
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  std::random_device rd;
  const auto id = static_cast<uint16_t>(rd());
  const auto query = dns::build_query(id, name, qtype);
  if (::send(fd, query.data(), query.size(), 0) < 0)
    return std::unexpected(std::string("send: ") + std::strerror(errno));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("timeout");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("poll: ") + std::strerror(errno));
    if (n == 0) return std::unexpected("timeout");
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
    auto response = dns::parse_response({buf.data(), static_cast<size_t>(got)});
    if (!response) return std::unexpected("bad reply: " + response.error());
    if (response->id != id) continue;  // a late reply to someone else's query
    DnsReply reply;
    reply.rcode = static_cast<int>(response->rcode);
    for (const auto& a : response->answers) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(a.type == dns::kTypeA ? AF_INET : AF_INET6, a.address.data(), text, sizeof text);
      reply.addresses.emplace_back(text);
    }
    return reply;
  }
}

}  // namespace korvo::e2e
