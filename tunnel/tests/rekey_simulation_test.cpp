// The event loop with the real protocol engine on both ends and a clock the test moves. The
// loop's branches are called directly, 100 ms of simulated time per step, against a responder
// that answers after one step and, like a real server, drops an initiation that arrives within
// 20 ms of the last one it accepted (a flood).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>

#include "common/fake_clock.h"
#include "event_loop.h"
#include "fakes.h"
#include "wireguard/tunn.h"

namespace korvo::tunnel {
namespace {

using namespace std::chrono_literals;
using korvo::testing::FakeClock;
using Kind = EngineResult::Kind;
using Nanos = std::chrono::nanoseconds;

constexpr auto kStep = 100ms;
constexpr auto kFloodWindow = 20ms;
constexpr auto kWaitLimit = 10s;  // only reached when something never arrives

std::string text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
bool has_type(std::span<const std::uint8_t> p, std::uint8_t type) { return !p.empty() && p[0] == type; }

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) == 1;
}

// What the engine hands the loop: each packet result is one datagram the loop sends or one
// packet it writes to the device, so the simulation knows exactly what to wait for.
struct EngineRecord {
  int to_network = 0;
  int to_device = 0;
  int datagrams_in = 0;
  int initiations = 0;
  int responses_accepted = 0;
  std::vector<std::string> errors;
  // The session's age when each initiation left (absent before the first handshake).
  std::vector<std::optional<Nanos>> age_at_initiation;
};

class RecordingEngine final : public TunnelEngine {
 public:
  RecordingEngine(std::unique_ptr<TunnelEngine> inner, EngineRecord& record)
      : inner_(std::move(inner)), r_(record) {}

  EngineResult format_handshake_initiation(std::span<std::uint8_t> out, bool force) override {
    return note(inner_->format_handshake_initiation(out, force));
  }
  EngineResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) override {
    if (!datagram.empty()) ++r_.datagrams_in;
    EngineResult result = note(inner_->decapsulate(datagram, out));
    if (result.kind == Kind::Error) r_.errors.emplace_back(result.error);
    if (has_type(datagram, 2) && result.kind != Kind::Error) ++r_.responses_accepted;
    return result;
  }
  EngineResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) override {
    return note(inner_->encapsulate(packet, out));
  }
  EngineResult update_timers(std::span<std::uint8_t> out) override { return note(inner_->update_timers(out)); }
  std::optional<Nanos> time_since_last_handshake() override { return inner_->time_since_last_handshake(); }

 private:
  EngineResult note(EngineResult result) {
    if (result.kind == Kind::WriteToNetwork) {
      ++r_.to_network;
      if (has_type(result.packet, 1)) {
        ++r_.initiations;
        r_.age_at_initiation.push_back(inner_->time_since_last_handshake());
      }
    }
    if (result.kind == Kind::WriteToTunnelV4 || result.kind == Kind::WriteToTunnelV6) ++r_.to_device;
    return result;
  }
  std::unique_ptr<TunnelEngine> inner_;
  EngineRecord& r_;
};

// The server: a real engine behind a loopback socket. Its datagrams are held and go out at the
// start of the next step.
class Responder {
 public:
  Responder(std::shared_ptr<FakeClock> clock, wg::SecretKey secret, wg::PublicKey client)
      : clock_(std::move(clock)) {
    tunn = std::move(*wg::Tunn::create(std::move(secret), client, std::nullopt, 0, 2, clock_));
    sockaddr_in a{};
    fd = testing::loopback_udp_socket(a, SOCK_NONBLOCK);
    port = ntohs(a.sin_port);
  }
  ~Responder() { ::close(fd); }

  void receive() {
    ASSERT_TRUE(wait_readable(fd)) << "a datagram from the loop never arrived";
    std::uint8_t in[65536];
    socklen_t len = sizeof client_;
    const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&client_), &len);
    ASSERT_GT(n, 0);
    handle(std::span<const std::uint8_t>(in, static_cast<std::size_t>(n)));
  }

  // Sends what was held; returns how many datagrams went out.
  int release() {
    int n = 0;
    for (const auto& d : held) {
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
      ++n;
    }
    held.clear();
    return n;
  }

  void send_to_client(const std::string& packet) {
    auto r = tunn->encapsulate(std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()), out_);
    ASSERT_EQ(r.kind, wg::TunnResultKind::WriteToNetwork);
    held.push_back(text(r.packet));
  }

  std::unique_ptr<wg::Tunn> tunn;
  int fd = -1;
  std::uint16_t port = 0;
  bool answer_pings = true;
  int floods = 0;
  std::vector<std::string> errors;
  std::vector<std::string> received;  // payloads of the client's packets, in arrival order
  std::deque<std::string> held;

 private:
  void handle(std::span<const std::uint8_t> d) {
    const Nanos now = clock_->now();
    if (has_type(d, 1)) {
      if (last_initiation_ && now - *last_initiation_ < kFloodWindow) {
        ++floods;
        return;
      }
    }
    auto r = tunn->decapsulate(d, out_);
    switch (r.kind) {
      case wg::TunnResultKind::WriteToNetwork:
        if (has_type(d, 1)) last_initiation_ = now;
        held.push_back(text(r.packet));
        break;
      case wg::TunnResultKind::WriteToTunnelV4: {
        const std::string payload = text(r.packet.subspan(20));
        received.push_back(payload);
        if (answer_pings && payload.starts_with("ping ")) {
          send_to_client(testing::ipv4_packet("10.64.0.1", "10.64.0.2", "pong " + payload.substr(5)));
        }
        break;
      }
      case wg::TunnResultKind::WriteToTunnelV6:
        received.push_back(text(r.packet.subspan(40)));
        break;
      case wg::TunnResultKind::Done:
        break;
      case wg::TunnResultKind::Err:
        errors.emplace_back(wg::name(r.error));
        break;
    }
  }

  std::shared_ptr<FakeClock> clock_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(65536);
  sockaddr_in client_{};
  std::optional<Nanos> last_initiation_;
};

class RekeySimulation : public ::testing::Test {
 protected:
  void start(std::uint16_t keepalive) {
    auto client_keys = wg::generate_key_pair();
    auto server_keys = wg::generate_key_pair();
    server = std::make_unique<Responder>(clock, server_keys.secret.clone(), client_keys.public_key);

    WireGuardConfig config;
    config.private_key = Key32(client_keys.secret.bytes());
    config.address = {AllowedIp{IpAddress::parse("10.64.0.2").value(), 32}};
    PeerConfig peer;
    peer.public_key = Key32(std::span<const std::uint8_t, 32>(server_keys.public_key.bytes));
    peer.endpoint = SocketAddress{IpAddress::parse("127.0.0.1").value(), server->port};
    // A split tunnel: only the server's own networks come through it.
    peer.allowed_ips = {AllowedIp{IpAddress::parse("10.64.0.0").value(), 24},
                        AllowedIp{IpAddress::parse("fd00:64::").value(), 64}};
    peer.persistent_keepalive = std::chrono::seconds(keepalive);
    config.peers.push_back(peer);

    TunnelContext ctx;
    ctx.output = output;
    ctx.engine_factory = [this](const EngineParams& p) -> std::expected<std::unique_ptr<TunnelEngine>, std::string> {
      auto inner = default_engine_factory(clock)(p);
      if (!inner) return inner;
      return std::make_unique<RecordingEngine>(std::move(*inner), record);
    };
    TunnelOptions options;
    options.verbose_handshake = true;
    parts.shared = std::make_shared<TunnelShared>(ctx, config, options);

    auto engine = create_wireguard_tun(ctx, config, 1);
    ASSERT_TRUE(engine) << engine.error().to_string();
    auto socket = create_udp_socket(ctx, config);
    ASSERT_TRUE(socket) << socket.error().to_string();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    far_end = fds[1];
    auto channel = make_shutdown_channel();
    ASSERT_TRUE(channel);
    shutdown_sender = std::move(channel->first);
    parts.shutdown = std::move(channel->second);
    parts.device = std::make_unique<testing::FakeTunDevice>("utun4", fds[0]);
    parts.engine = std::move(*engine);
    parts.socket = std::move(*socket);
    parts.endpoint = *peer.endpoint;
    loop = std::make_unique<EventLoop>(parts);
    output->clear();
  }

  void TearDown() override { stop_simulation(); }

  // The loop's datagrams reach the server, which answers into its held list.
  void flush_to_server() {
    while (server_seen < record.to_network) {
      server->receive();
      ++server_seen;
    }
  }

  // The server's held datagrams reach the loop; whatever the loop sends back reaches the server.
  void deliver_to_client() {
    sent_to_client += server->release();
    while (record.datagrams_in < sent_to_client) {
      ASSERT_TRUE(wait_readable(parts.socket->fd())) << "a datagram from the server never arrived";
      loop->on_network();
    }
    flush_to_server();
  }

  void collect_device() {
    const auto lines = output->err_lines();
    const auto dropped = static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Dropped packet"); }));
    char buf[65536];
    while (device_seen < record.to_device - dropped) {
      ASSERT_TRUE(wait_readable(far_end)) << "a packet for the device never arrived";
      const ssize_t n = ::recv(far_end, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      device.emplace_back(buf, static_cast<std::size_t>(n));
      ++device_seen;
    }
  }

  void stop_simulation() {
    loop.reset();
    parts = LoopParts{};
    if (far_end >= 0) ::close(far_end);
    far_end = -1;
  }

  void tick() {
    if (auto age = loop_engine_age()) {
      // Every tick finds a session renewed within the last rekey interval plus one tick.
      EXPECT_LE(*age, 131s) << "at " << simulated_seconds() << " s";
    }
    const int before = record.initiations;
    loop->on_tick();
    EXPECT_LE(record.initiations - before, 1) << "one tick, two initiations at " << simulated_seconds() << " s";
    flush_to_server();
  }

  void from_device(const std::string& packet) {
    ASSERT_EQ(::send(far_end, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    loop->on_device();
    flush_to_server();
  }

  // One step: time moves on, the server's answers arrive, then the tick and the device's packet.
  void step(bool tick_due, const std::optional<std::string>& packet) {
    clock->advance(kStep);
    deliver_to_client();
    if (tick_due) tick();
    if (packet) from_device(*packet);
    collect_device();
  }

  std::optional<Nanos> loop_engine_age() { return parts.engine->time_since_last_handshake(); }
  double simulated_seconds() const { return std::chrono::duration<double>(clock->now() - origin).count(); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  const Nanos origin = clock->now();
  std::shared_ptr<CapturedOutput> output = std::make_shared<CapturedOutput>();
  std::unique_ptr<Responder> server;
  EngineRecord record;
  LoopParts parts;
  std::unique_ptr<ShutdownSender> shutdown_sender;
  std::unique_ptr<EventLoop> loop;
  int far_end = -1;
  int server_seen = 0;
  int sent_to_client = 0;
  int device_seen = 0;
  std::vector<std::string> device;  // packets written to the device, in order
};

std::string ping(int n) { return testing::ipv4_packet("10.64.0.2", "10.64.0.1", "ping " + std::to_string(n)); }
std::string pong(int n) { return testing::ipv4_packet("10.64.0.1", "10.64.0.2", "pong " + std::to_string(n)); }

TEST_F(RekeySimulation, TenMinutesRekeyOnTimeWithOneInitiationEach) {
  struct Case {
    const char* what;
    bool pings;
    std::uint16_t keepalive;
  };
  const Case cases[] = {
      {"a ping every second", true, 0},
      {"a ping every second and persistent keepalives", true, 25},
      {"idle", false, 0},
      {"idle with persistent keepalives", false, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record = EngineRecord{};
    server_seen = sent_to_client = device_seen = 0;
    device.clear();
    start(c.keepalive);
    int sent = 0;
    // Ten simulated minutes: a tick every 10 s, a ping every second.
    for (int s = 1; s <= 6000; ++s) {
      std::optional<std::string> packet;
      if (c.pings && s % 10 == 0) packet = ping(sent++);
      step(s % 100 == 0, packet);
      if (HasFatalFailure()) return;
    }
    step(false, std::nullopt);  // the last answers

    EXPECT_EQ(server->floods, 0) << "initiations sent too close together";
    EXPECT_THAT(record.errors, ::testing::IsEmpty());
    EXPECT_THAT(server->errors, ::testing::IsEmpty());
    // Each initiation was answered and completed a handshake: one initiation per rekey.
    EXPECT_EQ(record.initiations, record.responses_accepted);
    EXPECT_GE(record.responses_accepted, 5) << "a rekey every 120 to 130 s over ten minutes";
    for (std::size_t i = 1; i < record.age_at_initiation.size(); ++i) {
      ASSERT_TRUE(record.age_at_initiation[i]);
      EXPECT_GT(*record.age_at_initiation[i], 120s) << "initiation " << i << " renewed a fresh session";
    }
    // No packet lost either way.
    std::vector<std::string> pings, pongs;
    for (int i = 0; i < sent; ++i) {
      pings.push_back("ping " + std::to_string(i));
      pongs.push_back(pong(i));
    }
    EXPECT_EQ(server->received, pings);
    EXPECT_EQ(device, pongs);
    stop_simulation();
  }
}

TEST_F(RekeySimulation, BurstBeforeTheFirstHandshakeLeavesWithItsReplyInOrder) {
  start(0);
  std::vector<std::string> burst;
  for (int i = 0; i < 50; ++i) {
    burst.push_back("burst " + std::to_string(i));
    const std::string packet = testing::ipv4_packet("10.64.0.2", "10.64.0.1", burst.back());
    ASSERT_EQ(::send(far_end, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }
  loop->on_device();
  flush_to_server();
  ASSERT_EQ(record.initiations, 1);
  EXPECT_THAT(server->received, ::testing::IsEmpty());
  // One step later the server's answer arrives, and the whole burst follows it.
  step(false, std::nullopt);
  EXPECT_EQ(record.responses_accepted, 1);
  EXPECT_EQ(server->received, burst);
  EXPECT_THAT(record.errors, ::testing::IsEmpty());
}

TEST_F(RekeySimulation, DecryptedPacketsFromOutsideTheAllowedIpsAreDropped) {
  start(0);
  step(false, ping(0));  // the initiation, the ping queued
  step(false, std::nullopt);  // the answer, then the ping
  step(false, std::nullopt);  // the pong
  ASSERT_EQ(device, std::vector<std::string>{pong(0)});
  device.clear();
  output->clear();
  struct Case {
    std::string packet;
    bool delivered;
  };
  const Case cases[] = {
      {testing::ipv4_packet("10.64.0.1", "10.64.0.2", "from the server"), true},
      {testing::ipv4_packet("10.64.0.200", "10.64.0.2", "from its network"), true},
      {testing::ipv4_packet("198.51.100.7", "10.64.0.2", "from elsewhere"), false},
      {testing::ipv4_packet("10.64.1.1", "10.64.0.2", "from the next network"), false},
      {testing::ipv6_packet("fd00:64::1", "fd00:64::2", "from the server"), true},
      {testing::ipv6_packet("2001:db8::7", "fd00:64::2", "from elsewhere"), false},
  };
  std::vector<std::string> delivered;
  for (const auto& c : cases) {
    server->send_to_client(c.packet);
    if (c.delivered) delivered.push_back(c.packet);
  }
  step(false, std::nullopt);
  EXPECT_EQ(device, delivered);
  EXPECT_THAT(output->err_lines(),
              ::testing::ElementsAre("Dropped packet from 198.51.100.7: source not in the peer's allowed IPs",
                                     "Dropped packet from 10.64.1.1: source not in the peer's allowed IPs",
                                     "Dropped packet from 2001:db8::7: source not in the peer's allowed IPs"));
  EXPECT_THAT(record.errors, ::testing::IsEmpty());
}

}  // namespace
}  // namespace korvo::tunnel
