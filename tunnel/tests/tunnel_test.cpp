/*
 * Tests the WireGuard tunnel's lifecycle against fakes: a scripted command runner answering
 * ifconfig, route and networksetup, a fake routing table, a fake engine whose callbacks tests swap
 * at will, a socketpair-backed fake TUN device, and a loopback UDP socket acting as the server.
 * The fixture wires these into a TunnelContext through factories that record what they were given
 * and let a test inject device or engine failures. Tests drive start and stop, then compare
 * captured stdout and stderr lines, runner command lines, per-service DNS and routes to confirm
 * each step and its undo. Timing with the event loop thread is handled by polling, not fixed
 * sleeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/test_files.h"
#include "common/text.h"
#include "fakes.h"
#include "runtime/shutdown_channel.h"
#include "tunnel/lib.h"
#include "tunnel/tunnel.h"

namespace korvo::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeNetworksetup;
using testing::FakeRouting;
using testing::FakeTunDevice;
using testing::ScriptedRunner;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Kind = EngineResult::Kind;

// value() throws on a malformed literal, so a typo in a test address fails loudly instead of
// passing an empty address along.
IpAddress ip(const char* text) { return IpAddress::parse(text).value(); }
AllowedIp net(const char* text, std::uint8_t prefix) { return AllowedIp{ip(text), prefix}; }

// Copies the bytes as chars so the fake engine callbacks can compare datagrams as strings such as
// "RESP" or "D:pong-1".
std::string text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string from_server(const std::string& payload) { return testing::ipv4_packet("10.64.0.1", "10.64.0.2", payload); }

// Polls every 5 ms until the condition holds or the limit passes, then checks once more so a
// condition that turned true during the last sleep still counts; returns false only if that final
// check fails.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Counts exact matches, used where a line must appear exactly once rather than merely be present.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A UDP socket on loopback standing in for the server.
class Server {
 public:
  // loopback_udp_socket fills in the bound address; the port is kept in host order for endpoint().
  Server() {
    sockaddr_in a{};
    fd_ = testing::loopback_udp_socket(a);
    port_ = ntohs(a.sin_port);
  }
  ~Server() { ::close(fd_); }
  // config() parses this string into the peer's endpoint, so the tunnel sends to this socket.
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Next datagram and where it came from, or nullopt after the limit.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 3s) {
    // poll takes milliseconds; a timeout or poll error both give nullopt, which ends the responder
    // loop.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram whole, so nothing is truncated.
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // peer_ is written here on the responder thread and read by reply() on the test thread.
    std::lock_guard lock(mutex_);
    // The tunnel's socket address is only learned from a datagram it sent, so tests have the
    // server receive something (the handshake or a device packet) before replying.
    peer_ = from;
    peer_len_ = len;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Sends to whoever sent the last received datagram.
  void reply(const std::string& data) {
    std::lock_guard lock(mutex_);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peer_len_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Guards peer_ and peer_len_.
  std::mutex mutex_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
};

// Shared fixture: the factories in ctx() capture this, so their fields stay live across restarts
// within a test.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives utun4 an interface index so routes through the interface resolve; the "routes" failure
    // case erases it.
    routing->table->interfaces["utun4"] = 7;
    // The default gateway that the server host route goes through; tests that clear the routes
    // remove it to simulate no connectivity.
    routing->add_default("192.0.2.1");
    ns.services = {{"Ethernet", true, {"192.0.2.53"}, {}}};
    ns.attach(*runner, "/sbin/networksetup");
    // `ifconfig utun4` finds the interface while the device is open.
    runner->on([this](const testing::Call& c) -> std::optional<ScriptedRunner::Result> {
      // Only the one-argument form is the existence probe; other ifconfig calls fall through to
      // the runner's other answers.
      if (c.program == "/sbin/ifconfig" && c.args.size() == 1) {
        // Exit 0 while the fake device is open, so stop sees the interface still existing until
        // the device closes.
        if (device_open) return testing::exited(0, "utun4: flags=8051<UP>\n");
        return testing::exited(1, "", "ifconfig: interface " + c.args[0] + " does not exist\n");
      }
      // nullopt hands the call on to the runner's other handlers.
      return std::nullopt;
    });
    // Engine defaults: a handshake reply completes the handshake; "D:" datagrams carry a payload
    // for the device (in an IPv4 packet from the server's tunnel address), "K" is a keepalive,
    // anything else is refused; device packets are wrapped in "E:".
    script->decapsulate = [](std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
      // RESP and K are accepted with nothing to forward.
      std::string s = text(d);
      if (s == "RESP" || s == "K") return EngineResult::done();
      // The text after "D:" becomes the payload of an IPv4 packet written to the device.
      if (s.starts_with("D:")) return FakeEngine::put(out, from_server(s.substr(2)), Kind::WriteToTunnelV4);
      // Anything else is refused; the event loop reports it as "Decapsulation error: InvalidMac".
      return EngineResult::failure("InvalidMac");
    };
    // Prefixing "E:" lets the server check which device packet arrived, e.g. "ping-1" arrives as
    // "E:ping-1".
    script->encapsulate = [](std::span<const std::uint8_t> p, std::span<std::uint8_t> out) {
      return FakeEngine::put(out, "E:" + text(p), Kind::WriteToNetwork);
    };
  }

  void TearDown() override {
    // The near end of the socketpair belongs to the FakeTunDevice; only the test's end is closed
    // here.
    if (far_end >= 0) ::close(far_end);
  }

  std::string state_dir;  // none unless a test keeps the tunnel's records

  // Built fresh per tunnel; it copies the current routing pointer, so a test that replaces routing
  // must do so before make().
  TunnelContext ctx() {
    TunnelContext c;
    c.runner = runner;
    c.tools = {"/sbin/ifconfig", "/sbin/route", "/sbin/networksetup"};
    c.routing = routing;
    c.output = output;
    c.state_dir = state_dir;
    c.tun_factory = [this](const platform::TunConfig& config)
        -> std::expected<std::unique_ptr<platform::TunDevice>, std::string> {
      // Recorded for assertions on the address the device was configured with.
      tun_config = config;
      // An injected error returns before any socket is made, so device_open stays false.
      if (tun_error) return std::unexpected(*tun_error);
      int fds[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
      // A restart makes a new pair; the old far end is closed so descriptors do not pile up across
      // restarts in one test.
      if (far_end >= 0) ::close(far_end);
      far_end = fds[1];
      device_open = true;
      auto device = std::make_unique<FakeTunDevice>("utun4", fds[0]);
      // on_close flips the flag back, which is how tests see that stop or an ending loop closed
      // the device.
      device->on_close = [this] { device_open = false; };
      // The device reads the atomic through this pointer, so a test can make reads fail after
      // start.
      device->read_error = &device_read_error;
      return device;
    };
    c.engine_factory = [this](const EngineParams& p) -> std::expected<std::unique_ptr<TunnelEngine>, std::string> {
      // An injected error is returned before the script is touched.
      if (engine_error) return std::unexpected(*engine_error);
      // Recorded so tests can check keys, index and keepalive passed to the engine.
      script->params = p;
      // Cleared on each creation so a later stop's teardown is seen afresh.
      script->destroyed = false;
      // Every engine shares the one script, so callbacks changed after start affect the running
      // engine.
      return std::make_unique<FakeEngine>(script);
    };
    return c;
  }

  WireGuardConfig config(bool with_dns = true) {
    WireGuardConfig c;
    // Bytes {1,2,3} with the rest zero; a test checks that byte 2 reaches the engine.
    c.private_key = Key32(std::array<std::uint8_t, 32>{1, 2, 3});
    // A /32 and a /128, so start adds two addresses and stop removes two.
    c.address = {net("10.64.0.2", 32), net("fd00:64::2", 128)};
    // Without DNS servers the tunnel does no DNS steps at all.
    if (with_dns) c.dns = {ip("203.0.113.53")};
    c.mtu = 1420;
    PeerConfig p;
    // First byte 9 tells this peer's key apart from a second peer's key of 7.
    p.public_key = Key32(std::array<std::uint8_t, 32>{9});
    p.endpoint = SocketAddress::parse(server.endpoint()).value();
    p.allowed_ips = {net("0.0.0.0", 0), net("::", 0)};
    // Required; a peer without a keepalive is refused.
    p.persistent_keepalive = 25s;
    c.peers.push_back(p);
    return c;
  }

  // A 1 s handshake timeout keeps tests with an unanswered handshake short, and shows in the
  // warning as "after 1s".
  TunnelOptions fast_options() {
    TunnelOptions o;
    o.handshake_timeout = 1s;
    return o;
  }

  WireGuardTunnel make(TunnelOptions options, bool with_dns = true) {
    auto t = WireGuardTunnel::create_with_options(config(with_dns), options, ctx());
    // Prints the creation error text if creation fails.
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return std::move(*t);
  }

  // Answers the initial handshake in the background.
  std::thread answer_handshake() {
    // Started before start() because start waits for the handshake reply up to its timeout; the
    // caller must join the thread.
    return std::thread([this] {
      // Skips what earlier cases left in the socket.
      while (auto d = server.receive()) {
        // Answers the first INIT only; if none arrives within the receive limit the thread ends
        // without replying.
        if (*d == "INIT") {
          server.reply("RESP");
          return;
        }
      }
    });
  }

  // One packet into the tunnel device, as the system would write it.
  void device_send(const std::string& packet) { ::send(far_end, packet.data(), packet.size(), 0); }
  // Reads one packet the tunnel wrote to the device, as the system would receive it, or nullopt
  // after the limit.
  std::optional<std::string> device_receive(std::chrono::milliseconds limit = 3s) {
    pollfd p{far_end, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(far_end, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Answers each command the tunnel runs and records it as a line, e.g. "ifconfig utun4 down".
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
  std::shared_ptr<CapturedOutput> output = std::make_shared<CapturedOutput>();
  // Shared by every FakeEngine the factory makes; tests lock its mutex to change fields the loop
  // reads.
  std::shared_ptr<FakeEngine::Script> script = std::make_shared<FakeEngine::Script>();
  FakeNetworksetup ns;
  Server server;
  // Atomic because it is set by the factory and on_close and read by the runner's ifconfig
  // handler, which can run on different threads.
  std::atomic<bool> device_open{false};
  // Set to an errno by a test to make the device's reads fail.
  std::atomic<int> device_read_error{0};
  // -1 until the first device is created.
  int far_end = -1;
  std::optional<platform::TunConfig> tun_config;
  std::optional<std::string> tun_error;
  std::optional<std::string> engine_error;
};

// Each case removes one required field and checks the exact error.
TEST_F(TunnelTest, ConstructionChecksPeersAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(WireGuardConfig&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"no private key", [](WireGuardConfig& c) { c.private_key.reset(); }, "Private key is missing or invalid"},
      {"no peers", [](WireGuardConfig& c) { c.peers.clear(); }, "No peers configured"},
      {"second peer without endpoint",
       [](WireGuardConfig& c) {
         // The copy differs only in lacking an endpoint, so the error names index 1, showing peers
         // after the first are checked too.
         c.peers.push_back(c.peers[0]);
         c.peers[1].endpoint.reset();
       },
       "Peer at index 1 is missing required field: endpoint"},
      {"neither endpoint nor keepalive",
       [](WireGuardConfig& c) {
         // With both missing, the endpoint is reported, so it is checked before the keepalive.
         c.peers[0].endpoint.reset();
         c.peers[0].persistent_keepalive.reset();
       },
       "Peer at index 0 is missing required field: endpoint"},
      {"no keepalive", [](WireGuardConfig& c) { c.peers[0].persistent_keepalive.reset(); },
       "Peer at index 0 is missing required field: persistent_keepalive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.edit(cfg);
    auto t = WireGuardTunnel::create(std::move(cfg), ctx());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), c.error);
  }

  // A valid create has no side effects: no commands, no device, no routes, status Stopped.
  auto t = WireGuardTunnel::create(config(), ctx());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status(), TunnelStatus::Stopped);
  EXPECT_FALSE(t->interface_name());
  EXPECT_TRUE(t->routes().empty());
  EXPECT_TRUE(t->configured_addresses().empty());
  EXPECT_TRUE(runner->lines().empty());
  EXPECT_FALSE(device_open);
}

TEST_F(TunnelTest, EngineGetsTheFirstPeersKeysAndWholeKeepaliveSeconds) {
  auto cfg = config();
  // 25900 ms becomes 25 whole seconds: truncated, not rounded.
  cfg.peers[0].persistent_keepalive = 25900ms;
  // A second peer with key 7; the engine still gets the first peer's key, byte 9.
  auto second = cfg.peers[0];
  second.public_key = Key32(std::array<std::uint8_t, 32>{7});
  cfg.peers.push_back(second);
  auto engine = create_wireguard_tun(ctx(), cfg, 1);
  ASSERT_TRUE(engine);
  EXPECT_EQ(script->params.persistent_keepalive, 25);
  EXPECT_EQ(script->params.index, 1u);
  EXPECT_EQ(script->params.peer_public_key[0], 9);
  EXPECT_EQ(script->params.private_key[2], 3);
  EXPECT_FALSE(script->params.preshared_key);

  // The error quotes the engine's message and escapes its inner quotes: Invalid "peer" key becomes
  // "Invalid \"peer\" key" inside the message.
  engine_error = "Invalid \"peer\" key";
  auto refused = create_wireguard_tun(ctx(), cfg, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Tunnel creation failed with index 1: \"Invalid \\\"peer\\\" key\"");

  // create_wireguard_tun checks the keepalive itself before asking for an engine.
  cfg.peers[0].persistent_keepalive.reset();
  EXPECT_EQ(create_wireguard_tun(ctx(), cfg, 1).error().to_string(),
            "Peer at index 0 is missing required field: persistent_keepalive");
}

TEST_F(TunnelTest, StartAndStopPrintTheirSequenceAndUndoEverything) {
  auto t = make(fast_options());
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  EXPECT_EQ(t.status(), TunnelStatus::Running);
  EXPECT_EQ(t.interface_name(), "utun4");
  EXPECT_TRUE(t.server_route_configured());
  EXPECT_TRUE(t.has_dns_manager());
  EXPECT_EQ(tun_config->address, ip("10.64.0.2"));
  EXPECT_THAT(ns.dns_of("Ethernet"), ElementsAre("203.0.113.53"));
  // The loop prints this on its own thread at an unknown point, so the test waits for it and then
  // removes it to compare the rest in order.
  ASSERT_TRUE(wait_until([&] { return count(output->out_lines(), "Starting WireGuard tunnel event loop...") == 1; }));

  auto out = output->out_lines();
  out.erase(std::remove(out.begin(), out.end(), "Starting WireGuard tunnel event loop..."), out.end());
  // The start sequence: socket, both addresses, server host route via the gateway, the four /1
  // routes, DNS, handshake, then the started line.
  EXPECT_THAT(out, ElementsAre("UDP socket bound, will send packets to " + server.endpoint(),
                               "[#] ifconfig utun4 inet 10.64.0.2/32 10.64.0.2 alias",
                               "[#] ifconfig utun4 inet6 fd00:64::2/128 alias",
                               "[#] Adding route for VPN server 127.0.0.1 via gateway 192.0.2.1",
                               "Successfully added server route 127.0.0.1 via 192.0.2.1",
                               "[#] Adding IPv4 route 0.0.0.0/1 via interface utun4",
                               "Successfully added IPv4 route 0.0.0.0/1",
                               "[#] Adding IPv4 route 128.0.0.0/1 via interface utun4",
                               "Successfully added IPv4 route 128.0.0.0/1",
                               "[#] Adding IPv6 route ::/1 via interface utun4", "Successfully added IPv6 route ::/1",
                               "[#] Adding IPv6 route 8000::/1 via interface utun4",
                               "Successfully added IPv6 route 8000::/1", "DNS applied to 1 network service(s)",
                               "DNS configured: [203.0.113.53]", "Sending handshake initiation (4 bytes)",
                               "Received handshake response (4 bytes)", "WireGuard handshake completed successfully!",
                               "WireGuard tunnel started successfully on interface: utun4"));
  EXPECT_THAT(output->err_lines(), IsEmpty());

  output->clear();
  ASSERT_TRUE(t.stop());
  EXPECT_EQ(t.status(), TunnelStatus::Stopped);
  // The event loop prints its shutdown line on its own thread once the stop has sent the signal,
  // which the stop does just before its wait line: the two come in either order, both after the
  // addresses and before the loop is seen finished.
  auto stop_out = output->out_lines();
  const auto shutdown = std::find(stop_out.begin(), stop_out.end(), "Shutting down tunnel event loop...");
  ASSERT_NE(shutdown, stop_out.end()) << ::testing::PrintToString(stop_out);
  // The index is taken before the erase; afterwards shutdown_at equal to wait_at means it came
  // just before the wait line, wait_at + 1 just after.
  const auto shutdown_at = shutdown - stop_out.begin();
  stop_out.erase(shutdown);
  const auto wait_at =
      std::find(stop_out.begin(), stop_out.end(), "Waiting for event loop to finish...") - stop_out.begin();
  EXPECT_TRUE(shutdown_at == wait_at || shutdown_at == wait_at + 1) << shutdown_at << " " << wait_at;
  // Five routes are the server host route plus the four /1 routes, removed in the order they were
  // added.
  EXPECT_THAT(stop_out,
              ElementsAre("Restoring original DNS configuration...",
                          "Restoring original DNS settings for 1 service(s)...", "DNS settings restored successfully",
                          "Cleaning up 5 configured routes...", "[#] Cleaning up 5 route(s)...",
                          "[#] Successfully removed route 127.0.0.1", "[#] Successfully removed route 0.0.0.0/1",
                          "[#] Successfully removed route 128.0.0.0/1", "[#] Successfully removed route ::/1",
                          "[#] Successfully removed route 8000::/1", "All routes cleaned up successfully",
                          "Cleaning up 2 configured addresses...", "[#] Cleaning up 2 interface address(es) on utun4...",
                          "[#] ifconfig utun4 inet 10.64.0.2 -alias", "[#] Successfully removed address 10.64.0.2",
                          "[#] ifconfig utun4 inet6 fd00:64::2 -alias", "[#] Successfully removed address fd00:64::2",
                          "All interface addresses cleaned up successfully", "Waiting for event loop to finish...",
                          "Event loop finished successfully",
                          "Interface utun4 successfully removed", "WireGuard tunnel stopped"));
  EXPECT_THAT(output->err_lines(), IsEmpty());
  EXPECT_THAT(ns.dns_of("Ethernet"), ElementsAre("192.0.2.53"));
  EXPECT_FALSE(device_open);
  // The engine is released during stop.
  EXPECT_TRUE(script->destroyed);
  EXPECT_FALSE(t.interface_name());
  EXPECT_TRUE(t.routes().empty());
  EXPECT_FALSE(t.has_dns_manager());
  // The server host route is removed by running the route tool, not only through the routing
  // table.
  EXPECT_THAT(runner->lines(), Contains("route delete -host 127.0.0.1 192.0.2.1"));
  // Only the default route is left.
  EXPECT_EQ(routing->routes().size(), 1u);

  // Stopping again prints nothing; the object can be started again.
  output->clear();
  ASSERT_TRUE(t.stop());
  EXPECT_THAT(output->lines(), IsEmpty());
  // A new responder is needed since the first thread ended after its one reply.
  auto again = answer_handshake();
  ASSERT_TRUE(t.start());
  again.join();
  EXPECT_EQ(t.status(), TunnelStatus::Running);
  ASSERT_TRUE(t.stop());
}

// The interface hook gets the device's name once the device exists and before the interface
// gets any address or route, with the tunnel's lock still held; a start whose device cannot be
// created never calls it.
TEST_F(TunnelTest, InterfaceHookComesAfterTheDeviceBeforeTheFirstAddress) {
  auto t = make(fast_options());
  std::vector<std::string> calls;
  std::optional<std::string> name;
  bool device_was_open = false, lock_was_held = false;
  std::size_t routes_then = 0;
  // Records what is true at the moment the hook runs, for checking after start returns.
  auto hook = [&](const std::string& n) {
    name = n;
    device_was_open = device_open;
    calls = runner->lines();
    routes_then = routing->routes().size();
    // A shared try-lock fails while another holder has the lock exclusively, which here means
    // start still holds it.
    std::shared_lock probe(t.shared()->lock, std::try_to_lock);
    lock_was_held = !probe.owns_lock();
  };
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start(hook));
  responder.join();
  EXPECT_EQ(name, "utun4");
  EXPECT_TRUE(device_was_open);
  EXPECT_TRUE(lock_was_held);
  // No command has run yet, so no address has been added.
  EXPECT_THAT(calls, IsEmpty()) << "no address yet";
  EXPECT_EQ(routes_then, 1u) << "only the default route";
  ASSERT_FALSE(runner->lines().empty());
  EXPECT_EQ(runner->lines().front(), "ifconfig utun4 inet 10.64.0.2/32 10.64.0.2 alias");
  ASSERT_TRUE(t.stop());

  // With device creation failing, the hook must not run, so its recorded name stays empty.
  name.reset();
  tun_error = "Operation not permitted (os error 1)";
  ASSERT_FALSE(t.start(hook));
  EXPECT_FALSE(name);
}

TEST_F(TunnelTest, StartRefusesUnlessStopped) {
  auto t = make(fast_options());
  for (auto [status, message] : {std::pair{TunnelStatus::Starting, "Tunnel is already starting"},
                                 std::pair{TunnelStatus::Running, "Tunnel is already running"},
                                 std::pair{TunnelStatus::Stopping, "Tunnel is stopping, wait for it to stop first"}}) {
    {
      // Forces the status under the lock to test each refusal without going through a real start.
      std::unique_lock lock(t.shared()->lock);
      t.shared()->state.status = status;
    }
    auto r = t.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), message);
    // A refused start leaves the status as it was.
    EXPECT_EQ(t.status(), status);
  }
  EXPECT_TRUE(runner->lines().empty());
  EXPECT_FALSE(device_open);
  // Set back to Stopped so the tunnel is dropped as a stopped one, which prints nothing.
  std::unique_lock lock(t.shared()->lock);
  t.shared()->state.status = TunnelStatus::Stopped;
}

TEST_F(TunnelTest, FailedStartUndoesItsStepsAndCanBeRetried) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> fix_it;
    const char* error;
    bool addresses_cleaned;
  };
  const Case cases[] = {
      {"device", [&] { tun_error = "Operation not permitted (os error 1)"; }, [&] { tun_error.reset(); },
       "Failed to create TUN device: Operation not permitted (os error 1)", false},
      {"engine", [&] { engine_error = "Invalid peer public key"; }, [&] { engine_error.reset(); },
       "Tunnel creation failed with index 1: \"Invalid peer public key\"", false},
      {"addresses",
       [&] { runner->on_line("ifconfig utun4 inet6 fd00:64::2/128 alias", testing::exited(1, "", "no")); },
       [&] { runner->on_line("ifconfig utun4 inet6 fd00:64::2/128 alias", testing::exited(0)); },
       "Failed to create TUN device: Failed to configure TUN device: Failed to configure IPv6 address: no", false},
      {"routes", [&] { routing->table->interfaces.erase("utun4"); },
       [&] { routing->table->interfaces["utun4"] = 7; },
       "Failed to configure routes: TUN device is not available", false},
      {"dns", [&] { ns.failing["-setdnsservers Ethernet"] = "denied"; }, [&] { ns.failing.clear(); },
       "Failed to configure DNS: Command 'networksetup -setdnsservers Ethernet' failed: denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh routing table per case, so each starts with just the default route; make() below
    // picks it up through ctx().
    routing = std::make_shared<FakeRouting>();
    routing->table->interfaces["utun4"] = 7;
    routing->add_default("192.0.2.1");
    output->clear();
    auto t = make(fast_options());
    c.break_it();
    auto r = t.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(t.status(), TunnelStatus::Stopped);
    EXPECT_FALSE(device_open);
    EXPECT_FALSE(t.has_dns_manager());
    EXPECT_THAT(ns.dns_of("Ethernet"), ElementsAre("192.0.2.53"));
    if (c.addresses_cleaned) {
      // The DNS failure removes the routes and addresses start added.
      EXPECT_THAT(output->out_lines(), Contains("[#] Cleaning up 5 route(s)..."));
      EXPECT_THAT(output->out_lines(), Contains("[#] Cleaning up 2 interface address(es) on utun4..."));
      EXPECT_TRUE(t.routes().empty());
      EXPECT_TRUE(t.configured_addresses().empty());
      EXPECT_EQ(routing->routes().size(), 1u);
    }
    c.fix_it();
    auto responder = answer_handshake();
    // The retry needs a handshake reply like any start.
    ASSERT_TRUE(t.start()) << "a failed start does not block the next one";
    responder.join();
    ASSERT_TRUE(t.stop());
  }
}

// No responder and no DNS: the handshake times out but start still succeeds with a warning.
TEST_F(TunnelTest, UnansweredHandshakeOnlyWarns) {
  auto t = make(fast_options(), false);
  ASSERT_TRUE(t.start());
  EXPECT_EQ(t.status(), TunnelStatus::Running);
  EXPECT_THAT(output->err_lines(),
              ElementsAre("Warning: Initial handshake failed: Handshake timeout: no response from peer after 1s",
                          "Tunnel will remain up and handshake will be retried automatically"));
  // Without DNS servers nothing about DNS happens.
  for (const auto& line : output->out_lines()) EXPECT_EQ(line.find("DNS"), std::string::npos) << line;
  EXPECT_FALSE(t.has_dns_manager());
  for (const auto& line : runner->lines()) EXPECT_EQ(line.find("networksetup"), std::string::npos) << line;
  ASSERT_TRUE(t.stop());
  EXPECT_THAT(output->out_lines(), Not(Contains("Restoring original DNS configuration...")));
}

TEST_F(TunnelTest, HandshakeResultsOfTheEngine) {
  struct Case {
    const char* name;
    // A null callback leaves the engine's default initiation, whose 4-byte INIT the responder
    // answers.
    std::function<EngineResult(std::span<std::uint8_t>)> initiation;
    std::function<EngineResult(std::span<const std::uint8_t>, std::span<std::uint8_t>)> reply;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"initiation refused", [](std::span<std::uint8_t>) { return EngineResult::failure("UnderLoad"); }, nullptr,
       {}, {"Handshake initiation formatting failed: UnderLoad", "Event loop will retry handshake periodically"}},
      {"initiation not a packet", [](std::span<std::uint8_t>) { return EngineResult::done(); }, nullptr, {},
       {"Unexpected result from format_handshake_initiation: Done", "Event loop will retry handshake periodically"}},
      {"confirmation sent", nullptr,
       [](std::span<const std::uint8_t>, std::span<std::uint8_t> out) {
         return FakeEngine::put(out, "CONFIRM", Kind::WriteToNetwork);
       },
       {"Sending handshake initiation (4 bytes)", "Received handshake response (4 bytes)",
        "Sending handshake confirmation (7 bytes)", "WireGuard handshake completed successfully!"},
       {}},
      {"packet for the tunnel", nullptr,
       [](std::span<const std::uint8_t>, std::span<std::uint8_t> out) {
         return FakeEngine::put(out, "IP", Kind::WriteToTunnelV6);
       },
       {"Sending handshake initiation (4 bytes)", "Received handshake response (4 bytes)",
        "Handshake in progress, continuing..."},
       {}},
      {"response refused", nullptr,
       [](std::span<const std::uint8_t>, std::span<std::uint8_t>) { return EngineResult::failure("InvalidMac"); },
       {"Sending handshake initiation (4 bytes)", "Received handshake response (4 bytes)"},
       {"Warning: Initial handshake failed: Handshake validation failed: InvalidMac",
        "Tunnel will remain up and handshake will be retried automatically"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->initiation = c.initiation;
    auto saved = script->decapsulate;
    if (c.reply) script->decapsulate = c.reply;
    output->clear();
    auto t = make(fast_options(), false);
    std::thread responder;
    // Only the cases that send INIT get an answer; the others would leave the thread waiting.
    if (!c.initiation) responder = answer_handshake();
    ASSERT_TRUE(t.start());
    if (responder.joinable()) responder.join();
    auto out = output->out_lines();
    std::vector<std::string> handshake;
    for (const auto& l : out)
      if (l.find("andshake") != std::string::npos) handshake.push_back(l);
    EXPECT_EQ(handshake, c.out);
    EXPECT_EQ(output->err_lines(), c.err);
    EXPECT_EQ(t.status(), TunnelStatus::Running);
    ASSERT_TRUE(t.stop());
    // Restored so the next case starts from the fixture's decapsulate; initiation is overwritten
    // each iteration.
    script->decapsulate = saved;
  }
}

TEST_F(TunnelTest, EventLoopPumpsPacketsBothWays) {
  auto t = make(fast_options(), false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  // Waiting first keeps the loop's start line from landing after the clear.
  ASSERT_TRUE(wait_until([&] { return count(output->out_lines(), "Starting WireGuard tunnel event loop...") == 1; }));
  output->clear();

  device_send("ping-1");
  // The server's receive also records the tunnel's address, which the reply below needs.
  EXPECT_EQ(server.receive(), "E:ping-1");
  server.reply("D:pong-1");
  EXPECT_EQ(device_receive(), from_server("pong-1"));

  // A keepalive is reported; a datagram the engine refuses is reported and the loop goes on.
  server.reply("K");
  server.reply("garbage");
  server.reply("D:pong-2");
  EXPECT_EQ(device_receive(), from_server("pong-2"));
  // Errors come from the loop thread, so the test waits for them.
  ASSERT_TRUE(wait_until([&] { return output->err_lines().size() == 1; }));
  EXPECT_THAT(output->err_lines(), ElementsAre("Decapsulation error: InvalidMac"));
  auto out = output->out_lines();
  // Exactly two stdout lines come from these three datagrams; the second has varying time fields,
  // so a regex matches it.
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "WireGuard operation completed successfully");
  EXPECT_THAT(out[1], ::testing::MatchesRegex("Handshake completed! Last handshake: SystemTime \\{ tv_sec: [0-9]+, "
                                              "tv_nsec: [0-9]+ \\}"));

  // The engine's reply to a datagram goes back to the server.
  script->decapsulate = [](std::span<const std::uint8_t>, std::span<std::uint8_t> out) {
    return FakeEngine::put(out, "REPLY", Kind::WriteToNetwork);
  };
  output->clear();
  // "HS" is refused by nothing now; the engine's reply goes back to the sender.
  server.reply("HS");
  EXPECT_EQ(server.receive(), "REPLY");
  ASSERT_TRUE(wait_until([&] { return output->out_lines().size() == 2; }));
  EXPECT_EQ(output->out_lines()[0], "Sending handshake response (5 bytes)");

  // From now on every device packet fails to encapsulate.
  script->encapsulate = [](std::span<const std::uint8_t>, std::span<std::uint8_t>) {
    return EngineResult::failure("NoCurrentSession");
  };
  device_send("lost");
  ASSERT_TRUE(wait_until([&] { return !output->err_lines().empty(); }));
  // The failure is reported and nothing is sent.
  EXPECT_THAT(output->err_lines(), ElementsAre("Encapsulation error: NoCurrentSession"));
  ASSERT_TRUE(t.stop());
}

TEST_F(TunnelTest, TimerRepairsTheServerRouteOnceAGatewayAppears) {
  // No default route, so start cannot add the server host route.
  routing->table->routes.clear();
  char folder[] = "/tmp/korvo-tunnel-state-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // With a state directory the tunnel writes its records there, which this test reads back.
  state_dir = folder;
  auto options = fast_options();
  // 50 ms ticks so several pass quickly.
  options.timer_interval = 50ms;
  // Prints the per-tick handshake decisions checked below.
  options.verbose_handshake = true;
  // The engine reports no handshake yet, which makes each tick start one.
  script->since_handshake = std::nullopt;
  auto t = make(options, false);
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.server_route_configured());
  EXPECT_THAT(output->err_lines(), Contains("Warning: Server route not configured (no internet connection)"));
  EXPECT_THAT(output->err_lines(), Contains("VPN will auto-recover when network connectivity is restored"));
  // No gateway: the ticks say nothing about the route, and start a handshake each time.
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= 3; }));
  EXPECT_THAT(output->out_lines(), Contains("No handshake completed yet, initiating new handshake..."));
  EXPECT_THAT(output->out_lines(), Contains("Sending handshake initiation (4 bytes)"));
  for (const auto& l : output->out_lines()) EXPECT_EQ(l.find("Network connectivity"), std::string::npos);

  // The gateway appears; the next tick should add the server route.
  routing->add_default("192.0.2.1");
  ASSERT_TRUE(wait_until([&] { return t.server_route_configured(); }));
  const int before = script->timer_calls.load();
  // Three more ticks pass so the counts below show the route was added once, not on every tick.
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= before + 3; }));
  auto out = output->out_lines();
  EXPECT_EQ(count(out, "[#] Network connectivity detected! Adding server route 127.0.0.1 via 192.0.2.1"), 1u);
  EXPECT_EQ(count(out, "[#] Successfully added server route! VPN recovered from network disconnect"), 1u);
  // A /32 host route to the server via the gateway, with no interface.
  EXPECT_EQ(t.routes().back(), (RouteInfo{ip("127.0.0.1"), 32, ip("192.0.2.1"), std::nullopt}));
  EXPECT_THAT(routing->routes(), Contains(platform::RouteEntry{ip("127.0.0.1"), 32, ip("192.0.2.1"), std::nullopt}));
  // The repaired route is recorded like one added at start, for a successor of a killed process.
  EXPECT_EQ(korvo::test::read_text(state_dir + "/.server_route"),
            R"({"destination":"127.0.0.1","gateway":"192.0.2.1"})");
  std::filesystem::remove_all(state_dir);

  // Handshake age decides between renewing and keeping it.
  output->clear();
  {
    std::lock_guard lock(script->mutex);
    // 125500 ms is past the 120 s threshold, printed as 125.5s.
    script->since_handshake = 125500ms;
  }
  ASSERT_TRUE(wait_until([&] { return count(output->out_lines(), "Sending handshake re-initiation (4 bytes)") > 0; }));
  EXPECT_THAT(output->out_lines(), Contains("Handshake expired (125.5s since last), initiating new handshake..."));
  {
    std::lock_guard lock(script->mutex);
    script->since_handshake = 120s;  // exactly the threshold: still valid
  }
  ASSERT_TRUE(wait_until([&] { return count(output->out_lines(), "Handshake still valid (120s since last)") > 0; }));

  output->clear();
  ASSERT_TRUE(t.stop());
  // The repaired host route is removed with the route tool like the one start adds.
  EXPECT_THAT(runner->lines(), Contains("route delete -host 127.0.0.1 192.0.2.1"));
}

TEST_F(TunnelTest, TicksRepairTheServerRouteOnlyWhileRunning) {
  // No default route, so the server route is missing after start.
  routing->table->routes.clear();
  auto options = fast_options();
  options.timer_interval = 30ms;
  auto t = make(options, false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  ASSERT_FALSE(t.server_route_configured());
  // A stop has begun and removed the routes; a tick that waited for the lock comes after it.
  {
    std::unique_lock lock(t.shared()->lock);
    // Stopping with routes already cleared stands for a stop in progress when a tick runs.
    t.shared()->state.status = TunnelStatus::Stopping;
    t.shared()->state.routes.clear();
  }
  routing->add_default("192.0.2.1");
  const int before = script->timer_calls.load();
  // Three ticks with a gateway available pass without any repair.
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= before + 3; }));
  EXPECT_THAT(t.routes(), IsEmpty());
  EXPECT_FALSE(t.server_route_configured());
  for (const auto& r : routing->routes()) EXPECT_NE(r.destination, ip("127.0.0.1")) << "route added during the stop";
  EXPECT_THAT(output->out_lines(), Not(Contains("[#] Successfully added server route! VPN recovered from network disconnect")));

  // The same ticks repair the route while the tunnel runs.
  {
    std::unique_lock lock(t.shared()->lock);
    // Back to Running, the same ticks add the route.
    t.shared()->state.status = TunnelStatus::Running;
  }
  ASSERT_TRUE(wait_until([&] { return t.server_route_configured(); }));
  ASSERT_TRUE(t.stop());
}

TEST_F(TunnelTest, FailingDeviceReadsPauseInsteadOfSpinning) {
  auto options = fast_options();
  // 100 ms ticks, so five take about half a second; the 10 s limit leaves room for slow machines.
  options.timer_interval = 100ms;
  auto t = make(options, false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  output->clear();
  // Counts failed reads reported so far.
  auto read_errors = [&] {
    auto lines = output->err_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("TUN read error: "); });
  };

  // The interface is gone: the device stays readable and every read fails.
  const auto began = std::chrono::steady_clock::now();
  // Every read on the device now fails with EBADFD.
  device_read_error = EBADFD;
  // Makes the device readable, so the loop keeps trying to read.
  device_send("stuck");
  ASSERT_TRUE(wait_until([&] { return read_errors() >= 1; }));
  // The other branches keep working meanwhile.
  const int ticks = script->timer_calls.load();
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= ticks + 5; }, 10s));
  server.reply("D:still here");
  // Datagrams from the server still reach the device while reads fail.
  EXPECT_EQ(device_receive(), from_server("still here"));
  const auto failures = read_errors();
  // Rounded up so a partial second counts, e.g. 2.1 s gives 3 and a bound of 12 failures.
  const auto elapsed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  // Pauses of 10 ms doubling up to 1 s: eight failed reads in the first 1.27 s, then one a second.
  EXPECT_LE(failures, 9 + elapsed.count()) << "in " << elapsed.count() << " s";
  // The error text is the platform's message for the errno.
  EXPECT_EQ(output->err_lines().front(), "TUN read error: " + os_error_text(EBADFD));

  ASSERT_TRUE(t.stop());
  EXPECT_THAT(output->out_lines(), Contains("Event loop finished successfully"));
}

TEST_F(TunnelTest, StartReportsEventLoopResourcesItCannotCreateAndUndoesItsSteps) {
  // EMFILE is the error when a process has no free descriptors.
  const std::string emfile = os_error_text(EMFILE);
  struct Case {
    int spare_descriptors;
    std::string error;
  };
  // Freeing one more descriptor lets the failure move one step further: shutdown channel, then
  // timer, then the loop's spawn.
  const Case cases[] = {
      {0, "Failed to create shutdown channel: " + emfile},
      {1, "Failed to create event loop timer: " + emfile},
      {2, "Failed to spawn event loop: " + emfile},
  };
  rlimit saved{};
  // Saved so the limit can be restored after each case.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto t = make(fast_options());
    std::vector<int> hoard;
    // The descriptors run out during the handshake, after every other step has its own.
    script->initiation = [&](std::span<std::uint8_t> out) {
      rlimit low = saved;
      // Capped at 256 so the dup loop below ends quickly even if the usual limit is large.
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
      ::setrlimit(RLIMIT_NOFILE, &low);
      // Duplicates until dup fails, filling the descriptor table.
      for (int fd; (fd = ::dup(0)) >= 0;) hoard.push_back(fd);
      // Frees the case's number of descriptors for the steps after the handshake to use.
      for (int i = 0; i < c.spare_descriptors && !hoard.empty(); ++i) {
        ::close(hoard.back());
        hoard.pop_back();
      }
      return FakeEngine::put(out, "INIT", Kind::WriteToNetwork);
    };
    auto responder = answer_handshake();
    auto r = t.start();
    responder.join();
    // The hoard is released and the limit restored only after start returns, so the whole failure
    // and its cleanup ran out of descriptors.
    for (int fd : hoard) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Cleared so the next case's tunnel does not run the hoarding callback.
    script->initiation = nullptr;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(t.status(), TunnelStatus::Stopped);
    EXPECT_THAT(output->out_lines(), Contains("Event loop failed to start, performing full cleanup..."));
    EXPECT_FALSE(device_open);
    EXPECT_THAT(ns.dns_of("Ethernet"), ElementsAre("192.0.2.53"));
    // Routes added during start are removed by the cleanup.
    EXPECT_EQ(routing->routes().size(), 1u) << "only the default route is left";
    output->clear();
  }
}

TEST_F(TunnelTest, AnExceptionDuringStartEndsStoppedWithTheError) {
  auto t = make(fast_options());
  // An exception from the engine during the handshake becomes start's error.
  script->initiation = [](std::span<std::uint8_t>) -> EngineResult { throw std::runtime_error("out of memory"); };
  auto r = t.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Tunnel start failed: out of memory");
  EXPECT_EQ(t.status(), TunnelStatus::Stopped);
  EXPECT_FALSE(device_open);
  EXPECT_THAT(ns.dns_of("Ethernet"), ElementsAre("192.0.2.53"));
  // The cleanup removed everything start had added.
  EXPECT_EQ(routing->routes().size(), 1u) << "only the default route is left";

  // Nothing is left behind that keeps the next start from working.
  script->initiation = nullptr;
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  ASSERT_TRUE(t.stop());
}

TEST_F(TunnelTest, QuietTicksSendTimerPacketsAndHandshakes) {
  auto options = fast_options();
  options.timer_interval = 30ms;
  // Each tick's timer update yields a packet for the network.
  script->timers = [](std::span<std::uint8_t> out) { return FakeEngine::put(out, "KEEPALIVE", Kind::WriteToNetwork); };
  auto t = make(options, false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  output->clear();
  // The timer packet is sent first on a tick.
  EXPECT_EQ(server.receive(), "KEEPALIVE");
  EXPECT_EQ(server.receive(), "INIT");  // no handshake completed according to the engine
  ASSERT_TRUE(t.stop());
  // Without verbose_handshake the ticks print no handshake lines.
  for (const auto& l : output->out_lines()) EXPECT_EQ(l.find("andshake"), std::string::npos) << l;
}

TEST_F(TunnelTest, FirstTickComesOnePeriodLaterAndMissedTicksComeBackToBack) {
  using SteadyClock = std::chrono::steady_clock;
  auto options = fast_options();
  // 200 ms ticks, against the 700 ms block below.
  options.timer_interval = 200ms;
  std::vector<SteadyClock::time_point> ticks;  // guarded by script->mutex (held in update_timers)
  script->timers = [&](std::span<std::uint8_t>) {
    ticks.push_back(SteadyClock::now());
    return EngineResult::done();
  };
  std::atomic<bool> busy{false};
  // The first device packet blocks the loop for 700 ms, during which about three ticks fall due.
  script->encapsulate = [&](std::span<const std::uint8_t>, std::span<std::uint8_t>) {
    busy = true;
    std::this_thread::sleep_for(700ms);  // the loop misses about three ticks
    return EngineResult::done();
  };
  auto t = make(options, false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  const auto started = SteadyClock::now();
  responder.join();
  // The first tick is awaited before its time is checked.
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= 1; }));
  {
    std::lock_guard lock(script->mutex);
    // Not at once: one period after the loop started.
    EXPECT_GE(ticks[0] - started, 150ms);
  }
  // A second tick first, so the loop is ticking normally before it is blocked.
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= 2; }));
  // Triggers the slow encapsulate.
  device_send("block");
  ASSERT_TRUE(wait_until([&] { return busy.load(); }));
  const int before = script->timer_calls.load();
  // Three ticks arrive once the loop is free again.
  ASSERT_TRUE(wait_until([&] { return script->timer_calls >= before + 3; }));
  {
    std::lock_guard lock(script->mutex);
    // The ticks missed while the loop was busy are delivered one after the other, none skipped.
    const auto burst = ticks[static_cast<std::size_t>(before) + 2] - ticks[static_cast<std::size_t>(before)];
    EXPECT_LT(burst, 100ms);
  }
  ASSERT_TRUE(t.stop());
}

TEST_F(TunnelTest, DroppedShutdownSenderEndsTheLoopLikeAMessage) {
  auto t = make(fast_options(), false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  {
    std::unique_lock lock(t.shared()->lock);
    // Dropping the sender without sending ends the loop, which prints its shutdown line and closes
    // the device.
    t.shared()->state.shutdown_sender.reset();
  }
  ASSERT_TRUE(wait_until([&] { return !device_open; }));
  EXPECT_THAT(output->out_lines(), Contains("Shutting down tunnel event loop..."));
  output->clear();
  ASSERT_TRUE(t.stop());
  // A later stop still joins the ended loop and reports success.
  EXPECT_THAT(output->out_lines(), Contains("Event loop finished successfully"));
  EXPECT_THAT(output->err_lines(), IsEmpty());
}

TEST_F(TunnelTest, Ipv6EndpointStillBindsAnIpv4Socket) {
  auto cfg = config(false);
  // An IPv6 endpoint with only an IPv4 default route.
  cfg.peers[0].endpoint = SocketAddress::parse("[::1]:51820").value();
  auto t = WireGuardTunnel::create_with_options(std::move(cfg), fast_options(), ctx());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start());
  EXPECT_EQ(t->status(), TunnelStatus::Running);
  EXPECT_THAT(output->out_lines(), Contains("UDP socket bound, will send packets to [::1]:51820"));
  // Only an IPv4 default route exists: no host route for an IPv6 server; the IPv4 socket cannot
  // reach it, so the initial handshake fails and start goes on.
  EXPECT_THAT(output->err_lines(),
              ElementsAre("Warning: Server route not configured (no internet connection)",
                          "VPN will auto-recover when network connectivity is restored",
                          "Warning: Initial handshake failed: Network send operation failed: 4 bytes",
                          "Tunnel will remain up and handshake will be retried automatically"));
  ASSERT_TRUE(t->stop());
}

TEST_F(TunnelTest, TwoConcurrentStopsBothEndStoppedAndCleanUpOnce) {
  auto t = make(fast_options());
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  output->clear();
  std::expected<void, KorvoError> r1, r2;
  // Both threads call stop at once.
  std::thread a([&] { r1 = t.stop(); });
  std::thread b([&] { r2 = t.stop(); });
  a.join();
  b.join();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_EQ(t.status(), TunnelStatus::Stopped);
  auto out = output->out_lines();
  // Each cleanup step runs exactly once across the two calls.
  for (const char* once : {"Restoring original DNS configuration...", "Cleaning up 5 configured routes...",
                           "Cleaning up 2 configured addresses...", "Waiting for event loop to finish...",
                           "Shutting down tunnel event loop..."}) {
    EXPECT_EQ(count(out, once), 1u) << once;
  }
  // The final line may come from one or both calls.
  const auto stopped = count(out, "WireGuard tunnel stopped");
  EXPECT_GE(stopped, 1u);
  EXPECT_LE(stopped, 2u);
  EXPECT_THAT(output->err_lines(), IsEmpty());
  EXPECT_FALSE(device_open);
  EXPECT_THAT(ns.dns_of("Ethernet"), ElementsAre("192.0.2.53"));
}

TEST_F(TunnelTest, StopFindingStoppingWithNothingLeftOnlyReports) {
  auto t = make(fast_options());
  {
    std::unique_lock lock(t.shared()->lock);
    // Stopping with no interface, routes or DNS left.
    t.shared()->state.status = TunnelStatus::Stopping;
    // Addresses without an interface name are kept and not touched.
    t.shared()->state.configured_addresses = {net("10.64.0.2", 32)};
  }
  ASSERT_TRUE(t.stop());
  // The only output is the stopped line.
  EXPECT_THAT(output->lines(), ElementsAre(CapturedOutput::Line{CapturedOutput::Stream::Out, "WireGuard tunnel stopped"}));
  EXPECT_EQ(t.configured_addresses().size(), 1u);
  // No commands run.
  EXPECT_TRUE(runner->lines().empty());
}

TEST_F(TunnelTest, DroppingARunningTunnelAbortsTheLoopAndRestoresOnlyDns) {
  {
    // The release only tries the lock, so the loop must not hold it when the tunnel goes: the
    // loop takes it while it sets up (before its start line) and on each tick (none within an hour).
    auto options = fast_options();
    // An hour between ticks, so no tick takes the lock while the tunnel is dropped.
    options.timer_interval = 1h;
    auto t = make(options);
    auto responder = answer_handshake();
    ASSERT_TRUE(t.start());
    responder.join();
    ASSERT_TRUE(wait_until([&] { return count(output->out_lines(), "Starting WireGuard tunnel event loop...") == 1; }));
    // Cleared so only the drop's output remains.
    output->clear();
  }
  // The aborted loop may already have let go of the state, whose DNS manager then adds its
  // warning after these lines.
  auto released = output->err_lines();
  ASSERT_GE(released.size(), 5u) << ::testing::PrintToString(released);
  // Only the first five lines are certain in order.
  released.resize(5);
  EXPECT_THAT(released,
              ElementsAre("Warning: WireGuardTunnel dropped while still running!",
                          "This may leave system resources (routes, addresses, interface) in an inconsistent state.",
                          "Please call stop() explicitly before dropping the tunnel.", "Attempting to abort event loop...",
                          "Event loop aborted"));
  // The loop ends, closes the device and lets go of the state, whose DNS manager restores.
  ASSERT_TRUE(wait_until([&] { return !device_open && ns.dns_of("Ethernet") == std::vector<std::string>{"192.0.2.53"}; }));
  EXPECT_THAT(output->err_lines(), Contains("Warning: DnsManager dropped without cleanup - restoring DNS settings..."));
  EXPECT_THAT(output->out_lines(), Not(Contains("Shutting down tunnel event loop...")));
  // Routes and addresses are left in place.
  EXPECT_EQ(routing->routes().size(), 5u);  // the default route and four through utun4
  // No address was removed.
  for (const auto& l : runner->lines()) EXPECT_EQ(l.find("-alias"), std::string::npos) << l;

  // A stopped tunnel is dropped silently.
  output->clear();
  { auto t = make(fast_options()); }
  EXPECT_THAT(output->lines(), IsEmpty());
}

TEST_F(TunnelTest, StopReportsALoopThatFailed) {
  auto t = make(fast_options(), false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  // An exception from the engine ends the loop.
  script->encapsulate = [](std::span<const std::uint8_t>, std::span<std::uint8_t>) -> EngineResult {
    throw std::runtime_error("engine \"state\" corrupt");
  };
  device_send("x");
  // The failed loop closes the device.
  ASSERT_TRUE(wait_until([&] { return !device_open; }));
  output->clear();
  ASSERT_TRUE(t.stop());
  EXPECT_THAT(output->err_lines(),
              ElementsAre("Event loop task panicked: TaskFailure::Panicked(\"engine \\\"state\\\" corrupt\")"));
  EXPECT_THAT(output->out_lines(), Contains("Interface utun4 successfully removed"));
  EXPECT_EQ(t.status(), TunnelStatus::Stopped);
}

TEST_F(TunnelTest, StopGivesUpOnALoopThatDoesNotEndAndForcesTheInterfaceDown) {
  auto t = make(fast_options(), false);
  auto responder = answer_handshake();
  ASSERT_TRUE(t.start());
  responder.join();
  std::atomic<bool> busy{false};
  // Blocks the loop longer than stop waits for it.
  script->encapsulate = [&](std::span<const std::uint8_t>, std::span<std::uint8_t>) {
    busy = true;
    std::this_thread::sleep_for(6s);
    return EngineResult::done();
  };
  device_send("slow");
  ASSERT_TRUE(wait_until([&] { return busy.load(); }));
  output->clear();
  // Cleared so the last three commands are the ones stop runs.
  runner->clear_calls();
  ASSERT_TRUE(t.stop());
  EXPECT_EQ(t.status(), TunnelStatus::Stopped);
  EXPECT_THAT(output->err_lines(),
              ElementsAre("Warning: Event loop did not finish within timeout",
                          "Warning: Interface utun4 still exists after cleanup, attempting forced removal",
                          "Warning: Interface utun4 still exists after forced down"));
  EXPECT_THAT(output->out_lines(), Contains("[#] Attempting to bring down interface utun4"));
  EXPECT_THAT(output->out_lines(), Contains("Successfully forced deletion of interface utun4"));
  auto calls = runner->lines();
  ASSERT_GE(calls.size(), 3u);
  // Probe, bring down, probe again; the device is still open, so both probes say it exists.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("ifconfig utun4", "ifconfig utun4 down", "ifconfig utun4"));
  // The loop ends by itself later and closes the device.
  ASSERT_TRUE(wait_until([&] { return !device_open; }, 5s));
}

TEST_F(TunnelTest, ForcedRemovalFailures) {
  auto c = ctx();
  // The command's stderr becomes the error text.
  runner->on_line("ifconfig utun9 down", testing::exited(1, "", "ifconfig: interface utun9 does not exist"));
  auto r = WireGuardTunnel::force_delete_interface(c, "utun9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to bring down interface: ifconfig: interface utun9 does not exist");
  // A command that cannot be spawned gives a different error, with the OS message.
  runner->on_line("ifconfig utun9 down", std::unexpected(SpawnError{ENOENT}));
  r = WireGuardTunnel::force_delete_interface(c, "utun9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to run ifconfig down: No such file or directory (os error 2)");
  runner->on_line("ifconfig utun9", std::unexpected(SpawnError{ENOENT}));
  // A probe that cannot run counts as no interface.
  EXPECT_FALSE(WireGuardTunnel::interface_exists(c, "utun9"));
  // The attempt line is printed for both calls, even when spawning failed.
  EXPECT_THAT(output->out_lines(), ElementsAre("[#] Attempting to bring down interface utun9",
                                               "[#] Attempting to bring down interface utun9"));
}

}  // namespace
}  // namespace korvo::tunnel
