/*
 * Test doubles keep state that the test can reach while the code under test runs. ScriptedRunner
 * records each command and answers from rules, and FakeNetworksetup plugs into a runner through
 * attach. FakeRouting hands out handles over one shared table, and FakeEngine answers from a
 * Script the test also holds. All but FakeTunDevice guard their state with a mutex on each call.
 * The packet builders give the device and engine doubles well-formed IPv4 and IPv6 headers to
 * carry.
 */
#pragma once
// Test doubles for the tunnel library's seams: a scripted process runner, a stateful stand-in for
// the network-settings tool, a routing table in memory, a packet device over a socket pair and a
// scripted engine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "platform/routing.h"
#include "platform/tun.h"
#include "tunnel/context.h"
#include "tunnel/engine.h"
#include "tunnel/output.h"

namespace korvo::tunnel::testing {

// Builds a finished process result with the given exit code and captured output; used as the
// runner's default answer and by the networksetup double.
inline ProcessOutput exited(int code, std::string out = {}, std::string err = {}) {
  ProcessOutput o;
  o.exit_code = code;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  return o;
}

struct Call {
  std::string program;
  std::vector<std::string> args;
  // Drops any directory from the program, so "/usr/sbin/route" gives "route". With no slash, rfind
  // yields npos and npos + 1 wraps to 0, keeping the whole name.
  std::string line() const {
    std::string s = program.substr(program.rfind('/') + 1);
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

// Answers each run with the first rule whose handler returns a result; records every call.
class ScriptedRunner : public ProcessRunner {
 public:
  using Result = std::expected<ProcessOutput, SpawnError>;
  using Handler = std::function<std::optional<Result>(const Call&)>;

  // Rules are appended, and run tries them newest first, so a later rule overrides an earlier one
  // for the same command.
  void on(Handler h) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(h));
  }
  // Rule on the exact command line ("ifconfig utun4 inet 10.0.0.2 -alias").
  void on_line(std::string line, Result result) {
    // Matches the whole joined line, with the program's directory dropped, and returns the same
    // result every time it matches.
    on([line = std::move(line), result = std::move(result)](const Call& c) -> std::optional<Result> {
      if (c.line() == line) return result;
      return std::nullopt;
    });
  }
  // Records the call, then copies the rules under the lock and runs them outside it, so a rule may
  // block or register more rules without deadlocking. A call that no rule claims succeeds with
  // exit code 0 and no output.
  Result run(const std::string& program, const std::vector<std::string>& args,
             const ProcessOptions& = {}) override {
    Call call{program, args};
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      handlers = handlers_;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      if (auto r = (*it)(call)) return *r;
    }
    return exited(0);
  }
  // Joined lines of every recorded call in call order, including calls answered by the default.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.line());
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Handler> handlers_;  // later rules win
  std::vector<Call> calls_;
};

// The network-settings tool's behaviour over services kept in memory.
class FakeNetworksetup {
 public:
  struct Service {
    std::string name;
    // A disabled service is listed with a leading asterisk.
    bool enabled = true;
    std::vector<std::string> dns;
    std::vector<std::string> domains;
  };
  std::vector<Service> services;
  // Command lines ("-setsearchdomains Wi-Fi") that fail with this stderr.
  std::map<std::string, std::string> failing;
  std::string notice = "An asterisk (*) denotes that a network service is disabled.";
  std::mutex mutex;

  // Takes no lock itself; dns_of and handle call it with mutex held.
  Service* find(const std::string& name) {
    for (auto& s : services)
      if (s.name == name) return &s;
    return nullptr;
  }

  // A service's DNS servers, read under the lock the tool runs hold.
  std::vector<std::string> dns_of(const std::string& name) {
    std::lock_guard lock(mutex);
    Service* s = find(name);
    return s ? s->dns : std::vector<std::string>{};
  }

  // A failure keyed on operation plus service, such as "-setdnsservers Wi-Fi", is checked before
  // one keyed on the operation alone, and both come before any real work. Listing prints the
  // notice line, then each service. Every other operation needs a known service in args[1], else
  // it exits with code 4 and the tool's message. The remaining args are the new values, and a lone
  // "Empty" clears the list.
  ScriptedRunner::Result handle(const Call& c) {
    std::lock_guard lock(mutex);
    if (c.args.empty()) return exited(1, "", "usage");
    const std::string& op = c.args[0];
    if (c.args.size() >= 2) {
      auto key = op + " " + c.args[1];
      if (auto f = failing.find(key); f != failing.end()) return exited(1, "", f->second);
    }
    if (auto f = failing.find(op); f != failing.end()) return exited(1, "", f->second);
    if (op == "-listallnetworkservices") {
      std::string out = notice + "\n";
      for (const auto& s : services) out += (s.enabled ? "" : "*") + s.name + "\n";
      return exited(0, out);
    }
    Service* s = c.args.size() >= 2 ? find(c.args[1]) : nullptr;
    if (!s) return exited(4, "", c.args.size() >= 2 ? c.args[1] + " is not a recognized network service.\n" : "");
    std::vector<std::string> values(c.args.begin() + 2, c.args.end());
    if (values.size() == 1 && values[0] == "Empty") values.clear();
    // Prints one value per line, or the fixed message when the list is empty; that message names X
    // rather than the service.
    auto print = [](const std::vector<std::string>& v, const char* none) {
      if (v.empty()) return std::string(none) + "\n";
      std::string out;
      for (const auto& x : v) out += x + "\n";
      return out;
    };
    if (op == "-getdnsservers") return exited(0, print(s->dns, "There aren't any DNS Servers set on X."));
    if (op == "-getsearchdomains") return exited(0, print(s->domains, "There aren't any Search Domains set on X."));
    if (op == "-setdnsservers") {
      s->dns = values;
      return exited(0);
    }
    if (op == "-setsearchdomains") {
      s->domains = values;
      return exited(0);
    }
    return exited(1, "", "unknown option");
  }

  // Routes every run of `tool` on `runner` to this stand-in.
  void attach(ScriptedRunner& runner, std::string tool) {
    // Matches on the full program string the code under test passes, not on Call::line's stripped
    // name. Registered through on, so a rule added later still wins over it.
    runner.on([this, tool = std::move(tool)](const Call& c) -> std::optional<ScriptedRunner::Result> {
      if (c.program != tool) return std::nullopt;
      return handle(c);
    });
  }
};

// An in-memory routing table with interfaces and injectable failures.
class FakeRouting : public platform::RoutingSocket {
 public:
  // Shared between the FakeRouting and every Handle it opened, so routes added through a handle
  // show in routes(), and failures the test sets reach handles already open.
  struct Table {
    std::mutex mutex;
    std::vector<platform::RouteEntry> routes;
    std::map<std::string, std::uint32_t> interfaces;
    int open_error = 0;
    int list_error = 0;
    // Destination text ("10.1.2.0") whose add / remove fails with that errno.
    std::map<std::string, int> add_errors;
    std::map<std::string, int> remove_errors;
  };

  std::shared_ptr<Table> table = std::make_shared<Table>();

  class Handle : public platform::RoutingHandle {
   public:
    explicit Handle(std::shared_ptr<Table> t) : t_(std::move(t)) {}
    // An injected error, looked up by destination text, wins over everything. Otherwise a route
    // with the same destination and prefix gives EEXIST whatever its gateway, so adding twice
    // fails the second time.
    std::expected<void, platform::RoutingError> add(const platform::RouteEntry& r) override {
      std::lock_guard lock(t_->mutex);
      if (auto e = t_->add_errors.find(r.destination.to_string()); e != t_->add_errors.end())
        return std::unexpected(platform::RoutingError{e->second});
      for (const auto& x : t_->routes)
        if (x.destination == r.destination && x.prefix == r.prefix)
          return std::unexpected(platform::RoutingError{EEXIST});
      t_->routes.push_back(r);
      return {};
    }
    // Erases the first route matching destination and prefix, whatever its gateway; no match gives
    // ESRCH.
    std::expected<void, platform::RoutingError> remove(const platform::RouteEntry& r) override {
      std::lock_guard lock(t_->mutex);
      if (auto e = t_->remove_errors.find(r.destination.to_string()); e != t_->remove_errors.end())
        return std::unexpected(platform::RoutingError{e->second});
      for (auto it = t_->routes.begin(); it != t_->routes.end(); ++it) {
        if (it->destination == r.destination && it->prefix == r.prefix) {
          t_->routes.erase(it);
          return {};
        }
      }
      return std::unexpected(platform::RoutingError{ESRCH});
    }
    std::expected<std::vector<platform::RouteEntry>, platform::RoutingError> list() override {
      std::lock_guard lock(t_->mutex);
      if (t_->list_error) return std::unexpected(platform::RoutingError{t_->list_error});
      return t_->routes;
    }

   private:
    std::shared_ptr<Table> t_;
  };

  // A non-zero open_error fails every open; otherwise each handle shares the same table.
  std::expected<std::unique_ptr<platform::RoutingHandle>, platform::RoutingError> open() override {
    std::lock_guard lock(table->mutex);
    if (table->open_error) return std::unexpected(platform::RoutingError{table->open_error});
    return std::make_unique<Handle>(table);
  }
  // Unknown names give index 0.
  std::uint32_t interface_index(const std::string& name) override {
    std::lock_guard lock(table->mutex);
    auto it = table->interfaces.find(name);
    return it == table->interfaces.end() ? 0 : it->second;
  }

  // Adds a prefix-0 route of the gateway's family, using the default-constructed address for IPv4
  // and :: for IPv6.
  void add_default(const std::string& gateway) {
    auto gw = IpAddress::parse(gateway).value();
    std::lock_guard lock(table->mutex);
    IpAddress any = gw.is_v4() ? IpAddress() : IpAddress::parse("::").value();
    table->routes.push_back({any, 0, gw, 1});
  }
  std::vector<platform::RouteEntry> routes() const {
    std::lock_guard lock(table->mutex);
    return table->routes;
  }
};

// A packet device over a SOCK_SEQPACKET pair: the test holds the far end.
class FakeTunDevice : public platform::TunDevice {
 public:
  FakeTunDevice(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  // The descriptor is closed before on_close runs, so by then the test's end of the pair already
  // sees the close.
  ~FakeTunDevice() override {
    ::close(fd_);
    if (on_close) on_close();
  }
  const std::string& name() const override { return name_; }
  int fd() const override { return fd_; }
  // An injected errno wins over the socket. Otherwise one non-blocking recv returns one whole
  // packet, since SOCK_SEQPACKET keeps message boundaries, and an empty pair gives EAGAIN.
  std::expected<std::size_t, int> read(std::span<std::uint8_t> buf) override {
    if (read_error && *read_error != 0) return std::unexpected(read_error->load());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }
  std::expected<void, int> write(std::span<const std::uint8_t> p) override {
    // MSG_NOSIGNAL turns a closed far end into an EPIPE error instead of a SIGPIPE.
    if (::send(fd_, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return std::unexpected(errno);
    return {};
  }
  std::function<void()> on_close;
  // When set and non-zero, every read fails with this errno (the interface is gone).
  std::atomic<int>* read_error = nullptr;

 private:
  std::string name_;
  int fd_;
};

// A UDP socket bound to a free port on 127.0.0.1, and the address it got. `flags` are added to
// the socket's type (SOCK_NONBLOCK).
inline int loopback_udp_socket(sockaddr_in& bound, int flags = 0) {
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname then writes the
  // chosen port back into bound.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return fd;
}

// An IPv4 packet (20-byte header, no options) from `source` to `destination` carrying `payload`.
inline std::string ipv4_packet(const std::string& source, const std::string& destination, const std::string& payload) {
  // Byte 0 is 0x45: version 4 with a five-word header. Bytes 2 and 3 hold the total length
  // big-endian, so a 3-byte payload gives 0 and 23. Byte 8 is TTL 64 and byte 9 is protocol 17
  // (UDP), the checksum stays zero, and the addresses go in bytes 12-15 and 16-19.
  std::string p(20, '\0');
  p[0] = 0x45;
  p[2] = static_cast<char>((20 + payload.size()) >> 8);
  p[3] = static_cast<char>(20 + payload.size());
  p[8] = 64;
  p[9] = 17;
  const auto src = IpAddress::parse_v4(source).value().v4_octets();
  const auto dst = IpAddress::parse_v4(destination).value().v4_octets();
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<char>(src[i]);
    p[16 + i] = static_cast<char>(dst[i]);
  }
  return p + payload;
}

// An IPv6 packet (fixed header only) from `source` to `destination` carrying `payload`.
inline std::string ipv6_packet(const std::string& source, const std::string& destination, const std::string& payload) {
  // Byte 0 is 0x60: version 6 with zero traffic class. Bytes 4 and 5 give the payload length
  // without the 40-byte header. Byte 6 is next header 17 (UDP) and byte 7 is hop limit 64, and the
  // addresses fill bytes 8-23 and 24-39.
  std::string p(40, '\0');
  p[0] = 0x60;
  p[4] = static_cast<char>(payload.size() >> 8);
  p[5] = static_cast<char>(payload.size());
  p[6] = 17;
  p[7] = 64;
  const auto src = IpAddress::parse_v6(source).value().bytes();
  const auto dst = IpAddress::parse_v6(destination).value().bytes();
  for (int i = 0; i < 16; ++i) {
    p[8 + i] = static_cast<char>(src[i]);
    p[24 + i] = static_cast<char>(dst[i]);
  }
  return p + payload;
}

// A scripted engine: each operation answers from a function the test sets; packets are copied
// into the output buffer.
class FakeEngine : public TunnelEngine {
 public:
  // Kept by the test and the engine through a shared pointer, so it outlives the engine and the
  // test can read initiations, timer_calls and destroyed afterwards. Every engine call runs its
  // function with mutex held, so a function must not call back into the engine.
  struct Script {
    std::mutex mutex;
    std::function<EngineResult(std::span<std::uint8_t> out)> initiation;
    std::function<EngineResult(std::span<const std::uint8_t>, std::span<std::uint8_t>)> decapsulate;
    std::function<EngineResult(std::span<const std::uint8_t>, std::span<std::uint8_t>)> encapsulate;
    std::function<EngineResult(std::span<std::uint8_t>)> timers;
    std::optional<std::chrono::nanoseconds> since_handshake;
    // What an empty datagram collects, one per call, as the real engine hands out the packets it
    // held while there was no session; Done once empty.
    std::deque<std::string> queued;
    int initiations = 0;
    std::atomic<int> timer_calls{0};
    bool destroyed = false;
    EngineParams params;
  };
  explicit FakeEngine(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Marks destroyed in the shared script, so a test can confirm the engine was released.
  ~FakeEngine() override {
    std::lock_guard lock(s_->mutex);
    s_->destroyed = true;
  }

  // Copies bytes to the front of out and returns that prefix as the packet, so out must be at
  // least as long as bytes.
  static EngineResult put(std::span<std::uint8_t> out, std::string_view bytes, EngineResult::Kind kind) {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return EngineResult{kind, out.first(bytes.size()), {}};
  }

  // Counts each call; without a script it answers with the bytes "INIT" to send to the network.
  EngineResult format_handshake_initiation(std::span<std::uint8_t> out, bool) override {
    std::lock_guard lock(s_->mutex);
    ++s_->initiations;
    if (s_->initiation) return s_->initiation(out);
    return put(out, "INIT", EngineResult::Kind::WriteToNetwork);
  }
  // An empty datagram drains queued one packet per call and returns done once it is empty. A
  // non-empty datagram goes to the decapsulate function, or returns done when none is set.
  EngineResult decapsulate(std::span<const std::uint8_t> d, std::span<std::uint8_t> out) override {
    std::lock_guard lock(s_->mutex);
    if (d.empty()) {
      if (s_->queued.empty()) return EngineResult::done();
      std::string next = std::move(s_->queued.front());
      s_->queued.pop_front();
      return put(out, next, EngineResult::Kind::WriteToNetwork);
    }
    if (s_->decapsulate) return s_->decapsulate(d, out);
    return EngineResult::done();
  }
  // Without a script, every packet is answered with done and nothing is sent.
  EngineResult encapsulate(std::span<const std::uint8_t> p, std::span<std::uint8_t> out) override {
    std::lock_guard lock(s_->mutex);
    if (s_->encapsulate) return s_->encapsulate(p, out);
    return EngineResult::done();
  }
  // timer_calls is atomic so a test can poll it without taking the script's mutex.
  EngineResult update_timers(std::span<std::uint8_t> out) override {
    std::lock_guard lock(s_->mutex);
    ++s_->timer_calls;
    if (s_->timers) return s_->timers(out);
    return EngineResult::done();
  }
  std::optional<std::chrono::nanoseconds> time_since_last_handshake() override {
    std::lock_guard lock(s_->mutex);
    return s_->since_handshake;
  }

 private:
  std::shared_ptr<Script> s_;
};

}  // namespace korvo::tunnel::testing
