// Scriptable DNS responder for end-to-end tests (UDP only).
//
//   dns_responder --listen ADDR:PORT [--listen ...] [--script FILE] [--log FILE]
//                 [--ready-file FILE]
//   dns_responder --check-script FILE
//
// ADDR:PORT is "198.51.100.53:53" or "[2001:db8::53]:53"; port 0 picks a free port. The
// script is re-read for every query, so replacing the file (write + rename) takes effect at
// the next query; a script that fails to parse then is reported on stderr and the previous one
// stays in force. Script format (see dns_script.h):
//
//   api.korvovpn.example A 203.0.113.10
//   slow.example A 192.0.2.9 delay=3000
//   gone.example NXDOMAIN
//   broken.example SERVFAIL
//   v6only.example AAAA 2001:db8::9
//   silent.example SILENT
//   * SILENT
//
// Unknown names get NXDOMAIN. Every query received, answered or not, appends one line to the
// log: "LISTEN FROM NAME TYPE OUTCOME", e.g.
//   198.51.100.53:53 192.0.2.2:40112 api.korvovpn.example A answer
// OUTCOME is answer, nodata, nxdomain, servfail, silent, formerr or notimp. --ready-file is
// written (atomically) once every socket is bound, one bound ADDR:PORT per line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

#include "dns_message.h"
#include "dns_script.h"
#include "socket_address.h"

namespace {

using namespace korvo::e2e::dns;
using korvo::e2e::format_socket_address;
using korvo::e2e::parse_socket_address;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Listener {
  int fd = -1;
  std::string address;
};

struct Pending {
  Clock::time_point due;
  int fd;
  sockaddr_storage to;
  socklen_t to_length;
  std::vector<uint8_t> bytes;
  bool operator>(const Pending& o) const { return due > o.due; }
};

class Responder {
 public:
  Responder(std::string script_path, std::string script_text, Script script, int log_fd)
      : script_path_(std::move(script_path)),
        script_text_(std::move(script_text)),
        log_fd_(log_fd),
        script_(std::move(script)) {}

  void handle(const Listener& listener, std::span<const uint8_t> packet,
              const sockaddr_storage& from, socklen_t from_length) {
    reload_script();
    const std::string prefix = listener.address + " " + format_socket_address(from) + " ";
    auto query = parse_query(packet);
    if (!query) {
      if (!query.error().can_reply) return;  // not a query: nothing to answer or log
      log(prefix + "- - formerr");
      send(listener.fd, from, from_length, build_error(query.error().id, query.error().flags,
                                                       Rcode::FormErr), 0);
      return;
    }
    const std::string what = prefix + query->name + " " + type_name(query->qtype) + " ";
    const uint16_t opcode = (query->flags >> 11) & 0xF;
    if (opcode != 0 || query->qclass != kClassIn) {
      log(what + "notimp");
      send(listener.fd, from, from_length, build_response(*query, Rcode::NotImp, {}), 0);
      return;
    }
    Decision d = script_.decide(query->name, query->qtype);
    switch (d.action) {
      case Action::Silent:
        log(what + "silent");
        return;
      case Action::NxDomain:
        log(what + "nxdomain");
        send(listener.fd, from, from_length, build_response(*query, Rcode::NxDomain, {}),
             d.delay_ms);
        return;
      case Action::ServFail:
        log(what + "servfail");
        send(listener.fd, from, from_length, build_response(*query, Rcode::ServFail, {}),
             d.delay_ms);
        return;
      case Action::Answer:
        log(what + (d.answers.empty() ? "nodata" : "answer"));
        send(listener.fd, from, from_length, build_response(*query, Rcode::NoError, d.answers),
             d.delay_ms);
        return;
    }
  }

  // Milliseconds until the next delayed reply is due, -1 when none is pending.
  int next_timeout() const {
    if (pending_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.top().due - Clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
  }

  void flush_due() {
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.top().due <= now) {
      const auto& p = pending_.top();
      transmit(p.fd, p.to, p.to_length, p.bytes);
      pending_.pop();
    }
  }

 private:
  void reload_script() {
    if (script_path_.empty()) return;
    auto text = read_file(script_path_);
    if (!text) {
      std::fprintf(stderr, "dns_responder: cannot read %s; keeping the previous script\n",
                   script_path_.c_str());
      return;
    }
    if (*text == script_text_) return;
    auto parsed = Script::parse(*text);
    if (!parsed) {
      std::fprintf(stderr, "dns_responder: %s: %s; keeping the previous script\n",
                   script_path_.c_str(), parsed.error().c_str());
      return;
    }
    script_ = std::move(*parsed);
    script_text_ = std::move(*text);
  }

  void log(const std::string& line) {
    if (log_fd_ < 0) return;
    const std::string text = line + "\n";
    // One write per line: O_APPEND keeps lines whole even if the file is truncated meanwhile.
    [[maybe_unused]] auto n = ::write(log_fd_, text.data(), text.size());
  }

  void send(int fd, const sockaddr_storage& to, socklen_t to_length, std::vector<uint8_t> bytes,
            uint32_t delay_ms) {
    if (delay_ms == 0) {
      transmit(fd, to, to_length, bytes);
      return;
    }
    pending_.push(Pending{Clock::now() + std::chrono::milliseconds(delay_ms), fd, to, to_length,
                          std::move(bytes)});
  }

  static void transmit(int fd, const sockaddr_storage& to, socklen_t to_length,
                       const std::vector<uint8_t>& bytes) {
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 to_length) < 0) {
      std::fprintf(stderr, "dns_responder: sendto %s: %s\n", format_socket_address(to).c_str(),
                   std::strerror(errno));
    }
  }

  std::string script_path_;
  std::string script_text_;
  int log_fd_;
  Script script_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
};

int usage() {
  std::fprintf(stderr,
               "usage: dns_responder --listen ADDR:PORT [--listen ...] [--script FILE] "
               "[--log FILE] [--ready-file FILE]\n"
               "       dns_responder --check-script FILE\n");
  return 2;
}

int check_script(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    std::fprintf(stderr, "dns_responder: cannot read %s\n", path.c_str());
    return 2;
  }
  auto parsed = Script::parse(*text);
  if (!parsed) {
    std::fprintf(stderr, "dns_responder: %s: %s\n", path.c_str(), parsed.error().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listen;
  std::string script_path, log_path, ready_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--check-script") {
      if (!(v = value()) || i + 1 != argc) return usage();
      return check_script(*v);
    } else if (arg == "--listen" && (v = value())) {
      listen.push_back(*v);
    } else if (arg == "--script" && (v = value())) {
      script_path = *v;
    } else if (arg == "--log" && (v = value())) {
      log_path = *v;
    } else if (arg == "--ready-file" && (v = value())) {
      ready_path = *v;
    } else {
      return usage();
    }
  }
  if (listen.empty()) return usage();

  Script script;
  std::string script_text;
  if (!script_path.empty()) {
    auto text = read_file(script_path);
    if (!text) {
      std::fprintf(stderr, "dns_responder: cannot read %s\n", script_path.c_str());
      return 2;
    }
    auto parsed = Script::parse(*text);
    if (!parsed) {
      std::fprintf(stderr, "dns_responder: %s: %s\n", script_path.c_str(), parsed.error().c_str());
      return 2;
    }
    script = std::move(*parsed);
    script_text = std::move(*text);
  }
  int log_fd = -1;
  if (!log_path.empty()) {
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "dns_responder: %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  std::vector<Listener> listeners;
  for (const auto& text : listen) {
    auto address = parse_socket_address(text);
    if (!address) {
      std::fprintf(stderr, "dns_responder: '%s' is not ADDR:PORT\n", text.c_str());
      return 2;
    }
    int fd = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      std::fprintf(stderr, "dns_responder: socket: %s\n", std::strerror(errno));
      return 1;
    }
    if (address->family() == AF_INET6) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, address->get(), address->length) < 0) {
      std::fprintf(stderr, "dns_responder: bind %s: %s\n", text.c_str(), std::strerror(errno));
      return 1;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    listeners.push_back({fd, format_socket_address(bound)});
  }

  struct sigaction sa{};
  sa.sa_handler = on_signal;  // no SA_RESTART: poll returns EINTR
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!ready_path.empty()) {
    const std::string tmp = ready_path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (const auto& l : listeners) out << l.address << "\n";
      if (!out) {
        std::fprintf(stderr, "dns_responder: cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), ready_path.c_str()) != 0) {
      std::fprintf(stderr, "dns_responder: rename %s: %s\n", ready_path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  Responder responder(script_path, std::move(script_text), std::move(script), log_fd);
  std::vector<pollfd> fds;
  for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
  std::vector<uint8_t> buffer(65536);
  while (!g_stop) {
    int n = ::poll(fds.data(), fds.size(), responder.next_timeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "dns_responder: poll: %s\n", std::strerror(errno));
      return 1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      while (true) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t got = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) break;  // EAGAIN: drained
        responder.handle(listeners[i], {buffer.data(), static_cast<size_t>(got)}, from,
                         from_length);
      }
    }
    responder.flush_due();
  }
  return 0;
}
