// Traffic probe for the enforcement tests.
//   net_probe serve ADDR PORT...   echo UDP datagrams and accept TCP on each address and port
//                                  (bound to the address, so replies come from it), until killed
//   net_probe udp ADDR PORT        exit 0 when an echo comes back within one second
//   net_probe tcp ADDR PORT        exit 0 when a connection is established within one second

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool to_sockaddr(const char* addr, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

int serve(const std::vector<std::pair<std::string, int>>& binds) {
  std::vector<pollfd> fds;
  for (const auto& [addr, port] : binds) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (!to_sockaddr(addr.c_str(), port, ss, len)) return 2;
      const int fd = socket(ss.ss_family, type, 0);
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        std::perror("bind");
        return 1;
      }
      if (type == SOCK_STREAM) listen(fd, 16);
      fds.push_back({fd, POLLIN, 0});
    }
  }
  std::puts("ready");
  std::fflush(stdout);
  while (poll(fds.data(), fds.size(), -1) >= 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (i % 2 == 0) {
        char buf[512];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(fds[i].fd, buf, static_cast<size_t>(n), 0,
                          reinterpret_cast<sockaddr*>(&from), len);
      } else {
        const int c = accept(fds[i].fd, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    }
  }
  return 1;
}

int probe(bool udp, const char* addr, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!to_sockaddr(addr, port, ss, len)) return 2;
  const int fd = socket(ss.ss_family, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 2;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  pollfd p{fd, static_cast<short>(udp ? POLLIN : POLLOUT), 0};
  if (udp) {
    if (sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len) != 5) return 1;
  } else if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return 1;
  }
  if (poll(&p, 1, 1000) != 1) return 1;
  if (udp) {
    char buf[16];
    return recv(fd, buf, sizeof buf, 0) == 5 ? 0 : 1;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  return err == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc > 2 && argc % 2 == 0) {
    std::vector<std::pair<std::string, int>> binds;
    for (int i = 2; i + 1 < argc; i += 2) binds.emplace_back(argv[i], std::atoi(argv[i + 1]));
    return serve(binds);
  }
  if ((cmd == "udp" || cmd == "tcp") && argc == 4) {
    return probe(cmd == "udp", argv[2], std::atoi(argv[3]));
  }
  std::fprintf(stderr, "usage: net_probe serve (ADDR PORT)... | udp|tcp ADDR PORT\n");
  return 2;
}
