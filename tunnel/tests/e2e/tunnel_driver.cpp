// Runs one tunnel with the library's platform defaults, for the end-to-end tests and the
// benchmark: starts it, reports on stdout, and stops it on SIGTERM or SIGINT. Lines of its own
// begin with "driver: "; everything else is the library's output.
//
//   tunnel_driver --private-key-file F --peer-key K --endpoint A:P --address CIDR...
//                 --allowed-ip CIDR... [--dns IP...] [--keepalive S] [--timer-ms N]
//                 [--handshake-timeout-ms N] [--verbose-handshake] [--double-stop]
//                 [--probe-tcp A:P] [--clock-speed N] [--trace-engine] [--burst A:P:COUNT]
//   tunnel_driver --server ...   the responding end, for the benchmark (server_mode.cpp)
//
// --clock-speed runs the engine's clock N times faster than real time (the protocol's timers
// then expire N times sooner). --trace-engine reports the engine's handshake traffic:
// "driver: initiation sent", "driver: handshake response accepted at NS" (Unix time in ns) and
// "driver: packet queued for DST" for a packet held while there is no session. --burst sends COUNT
// datagrams "burst I" to A:P through the tunnel once start has returned.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_output.h"
#include "server_mode.h"
#include "tunnel/configuration.h"
#include "tunnel/context.h"
#include "tunnel/tunnel.h"

namespace {

using namespace korvo;
using namespace korvo::tunnel;
using Steady = std::chrono::steady_clock;

struct Args {
  std::string private_key_file, peer_key, endpoint, probe, burst;
  std::vector<std::string> addresses, allowed_ips, dns;
  std::uint64_t keepalive = 25;
  long timer_ms = 10000, handshake_timeout_ms = 10000;
  double clock_speed = 1;
  bool verbose = false, double_stop = false, trace_engine = false;
};

using driver::fail;
using driver::must;
using driver::say;

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(k + " needs a value");
      return argv[++i];
    };
    if (k == "--private-key-file") a.private_key_file = value();
    else if (k == "--peer-key") a.peer_key = value();
    else if (k == "--endpoint") a.endpoint = value();
    else if (k == "--address") a.addresses.push_back(value());
    else if (k == "--allowed-ip") a.allowed_ips.push_back(value());
    else if (k == "--dns") a.dns.push_back(value());
    else if (k == "--keepalive") a.keepalive = std::stoull(value());
    else if (k == "--timer-ms") a.timer_ms = std::stol(value());
    else if (k == "--handshake-timeout-ms") a.handshake_timeout_ms = std::stol(value());
    else if (k == "--verbose-handshake") a.verbose = true;
    else if (k == "--double-stop") a.double_stop = true;
    else if (k == "--probe-tcp") a.probe = value();
    else if (k == "--clock-speed") a.clock_speed = std::stod(value());
    else if (k == "--trace-engine") a.trace_engine = true;
    else if (k == "--burst") a.burst = value();
    else fail("unknown argument " + k);
  }
  return a;
}

WireGuardConfig build(const Args& a) {
  std::ifstream in(a.private_key_file);
  std::string key;
  std::getline(in, key);
  auto peer = must(PeerConfigBuilder::from_base64_key(a.peer_key), "peer key");
  peer = must(std::move(peer).endpoint_from_str(a.endpoint), "endpoint");
  peer = std::move(peer).persistent_keepalive(a.keepalive);
  for (const auto& ip : a.allowed_ips) peer = must(std::move(peer).allowed_ip_from_str(ip), "allowed ip");
  auto config = must(WireGuardConfigBuilder().private_key_from_base64(key), "private key");
  for (const auto& addr : a.addresses) config = must(std::move(config).address_from_str(addr), "address");
  for (const auto& d : a.dns) config = std::move(config).dns(IpAddress::parse(d).value());
  config = std::move(config).peer(must(std::move(peer).build(), "peer"));
  return must(std::move(config).build(), "config");
}

// Real time, with the monotonic clock running `speed` times faster from the moment it was made.
class SpedUpClock final : public korvo::Clock {
 public:
  explicit SpedUpClock(double speed) : speed_(speed), origin_(Steady::now()) {}
  std::chrono::nanoseconds now() const override {
    const auto real = std::chrono::duration<double, std::nano>(Steady::now() - origin_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(origin_.time_since_epoch()) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(real.count() * speed_));
  }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

 private:
  double speed_;
  Steady::time_point origin_;
};

std::int64_t unix_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reports the engine's handshake traffic, judged by the message type in the first byte.
class TracingEngine final : public TunnelEngine {
 public:
  explicit TracingEngine(std::unique_ptr<TunnelEngine> inner) : inner_(std::move(inner)) {}
  EngineResult format_handshake_initiation(std::span<std::uint8_t> out, bool force) override {
    return sent(inner_->format_handshake_initiation(out, force));
  }
  EngineResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) override {
    EngineResult r = inner_->decapsulate(datagram, out);
    if (!datagram.empty() && datagram[0] == 2 && r.kind != EngineResult::Kind::Error) {
      say("handshake response accepted at " + std::to_string(unix_ns()));
    }
    return sent(r);
  }
  EngineResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) override {
    EngineResult r = inner_->encapsulate(packet, out);
    if (r.kind != EngineResult::Kind::Error && !is(r, 4)) say("packet queued for " + destination(packet));
    return sent(r);
  }
  EngineResult update_timers(std::span<std::uint8_t> out) override { return sent(inner_->update_timers(out)); }
  std::optional<std::chrono::nanoseconds> time_since_last_handshake() override {
    return inner_->time_since_last_handshake();
  }

 private:
  static std::string destination(std::span<const std::uint8_t> p) {
    if (p.size() >= 20 && p[0] >> 4 == 4) return IpAddress::v4({p[16], p[17], p[18], p[19]}).to_string();
    if (p.size() >= 40 && p[0] >> 4 == 6) {
      std::array<std::uint8_t, 16> a;
      std::copy_n(p.begin() + 24, 16, a.begin());
      return IpAddress::v6(a).to_string();
    }
    return "?";
  }
  static bool is(const EngineResult& r, std::uint8_t type) {
    return r.kind == EngineResult::Kind::WriteToNetwork && !r.packet.empty() && r.packet[0] == type;
  }
  EngineResult sent(EngineResult r) {
    if (is(r, 1)) say("initiation sent");
    return r;
  }
  std::unique_ptr<TunnelEngine> inner_;
};

// COUNT datagrams "burst I" to A:P, from an ordinary socket whose route is the tunnel's.
void send_burst(const std::string& spec) {
  const auto colon = spec.rfind(':');
  auto addr = SocketAddress::parse(spec.substr(0, colon));
  if (colon == std::string::npos || !addr) fail("burst: expected A:P:COUNT");
  const int count = std::stoi(spec.substr(colon + 1));
  sockaddr_storage ss{};
  socklen_t len = addr->to_sockaddr(ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < count; ++i) {
    const std::string payload = "burst " + std::to_string(i);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      fail("burst: " + std::string(std::strerror(errno)));
    }
  }
  ::close(fd);
  say("burst sent");
}

// Time until a TCP connection through the tunnel succeeds.
void probe(const std::string& target, Steady::time_point since) {
  auto addr = SocketAddress::parse(target);
  if (!addr) fail("probe address: " + addr.error());
  sockaddr_storage ss{};
  socklen_t len = addr->to_sockaddr(ss);
  const auto deadline = Steady::now() + std::chrono::seconds(15);
  while (Steady::now() < deadline) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 200);
    int err = 0;
    socklen_t el = sizeof err;
    if (ready == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    ::close(fd);
    if (ready == 1 && err == 0) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - since).count();
      say("first packet through tunnel after " + std::to_string(us) + " us");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  say("probe failed");
}

const char* status_name(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Stopped: return "Stopped";
    case TunnelStatus::Starting: return "Starting";
    case TunnelStatus::Running: return "Running";
    case TunnelStatus::Stopping: return "Stopping";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--server") return run_server_mode(argc, argv);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Args args = parse(argc, argv);
  TunnelOptions options;
  options.timer_interval = std::chrono::milliseconds(args.timer_ms);
  options.handshake_timeout = std::chrono::milliseconds(args.handshake_timeout_ms);
  options.verbose_handshake = args.verbose;
  TunnelContext ctx = default_tunnel_context();
  std::shared_ptr<korvo::Clock> clock = korvo::system_clock();
  if (args.clock_speed != 1) clock = std::make_shared<SpedUpClock>(args.clock_speed);
  ctx.engine_factory = [factory = default_engine_factory(clock), trace = args.trace_engine](const EngineParams& p)
      -> std::expected<std::unique_ptr<TunnelEngine>, std::string> {
    auto engine = factory(p);
    if (!engine || !trace) return engine;
    return std::make_unique<TracingEngine>(std::move(*engine));
  };
  auto tunnel = must(WireGuardTunnel::create_with_options(build(args), options, std::move(ctx)), "tunnel");

  say("starting");
  const auto t0 = Steady::now();
  if (auto r = tunnel.start(); !r) {
    say("start failed: " + r.error().to_string());
    return 1;
  }
  say(std::string("start returned status=") + status_name(tunnel.status()) + " after " +
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t0).count()) + " us");
  if (!args.probe.empty()) probe(args.probe, t0);
  if (!args.burst.empty()) send_burst(args.burst);
  say("running on " + tunnel.interface_name().value_or("?"));

  int sig = 0;
  sigwait(&signals, &sig);
  say("stopping");
  auto stop_once = [&] {
    auto r = tunnel.stop();
    say(std::string("stop returned ") + (r ? "ok" : r.error().to_string()) + " status=" + status_name(tunnel.status()));
  };
  if (args.double_stop) {
    std::thread a(stop_once), b(stop_once);
    a.join();
    b.join();
  } else {
    stop_once();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  say("peak rss " + std::to_string(usage.ru_maxrss) + " KiB");
  return 0;
}
