// The tunnel against a real wireguard-go server in the namespace harness: the driver program runs
// the library in the client namespace with the real utun layer, routing socket and stand-in tools.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/harness.h"
#include "common/test_skip.h"

namespace korvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Polls the condition every 50 ms until the deadline and returns true as soon as it holds. After
// the deadline it checks once more, so a condition that became true during the last sleep still
// counts, and a zero limit still evaluates the condition once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Counts overlapping matches, because each search restarts one character past the previous match's
// start. For example, "aaa" with the needle "aa" gives 2. An empty needle matches at every
// position, giving the text's length plus one.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Lines the event loop prints on each tick with --verbose-handshake.
std::size_t ticks(const std::string& out) {
  // The tests compare this sum before and after an event, so a rise of three means three more
  // ticks have run in the driver's event loop.
  return occurrences(out, "Handshake still valid (") + occurrences(out, "No handshake completed yet") +
         occurrences(out, "Handshake expired (");
}

// Wall-clock time, not steady_clock, so arrival stamps share an epoch with the nanosecond
// timestamp the driver prints on "handshake response accepted at". The burst test subtracts one
// from the other.
std::int64_t unix_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A UDP receiver in another network namespace (the calling thread's own stays as it is): keeps
// each datagram's payload and arrival time.
class NamespaceReceiver {
 public:
  // One received datagram, with its payload cut to the 2048-byte receive buffer and its arrival
  // time from unix_ns().
  struct Arrival {
    std::string payload;
    std::int64_t at_ns;
  };

  // Setting stop_ lets the poll loop notice within its 100 ms timeout and leave. If start was
  // never called, the thread is not joinable and nothing is joined.
  ~NamespaceReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Blocks on the future until the worker thread has entered the namespace and bound its socket,
  // or has reported why it could not. The lambda takes the promise by reference: result.get()
  // keeps start from returning before the thread has set it, and the thread does not use it
  // afterwards.
  std::expected<void, std::string> start(const std::string& netns, const std::string& address, std::uint16_t port) {
    std::promise<std::expected<void, std::string>> ready;
    auto result = ready.get_future();
    thread_ = std::thread([&, netns, address, port] {
      const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      // A failed open and a failed setns are both reported with the "setns" prefix and the current
      // errno text.
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        ready.set_value(std::unexpected("setns: " + std::string(std::strerror(errno))));
        return;
      }
      ::close(ns);
      // The socket is created after setns, so it belongs to the target namespace's network stack
      // rather than the caller's.
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ready.set_value(std::unexpected("bind: " + std::string(std::strerror(errno))));
        return;
      }
      // Readiness is signalled only after bind, so any datagram sent after start returns finds a
      // bound socket.
      ready.set_value({});
      char buf[2048];
      // The 100 ms poll timeout bounds how long the destructor's join waits after stop_ is set.
      // Poll timeouts and recv errors just go round the loop again.
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) continue;
        // This lock is shared with arrivals(), so a reader never sees the vector mid-append.
        std::lock_guard lock(mutex_);
        arrivals_.push_back({std::string(buf, static_cast<std::size_t>(n)), unix_ns()});
      }
      ::close(fd);
    });
    return result.get();
  }

  // Returns a copy taken under the lock, so callers can iterate it while the thread keeps
  // appending.
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::thread thread_;
  // Written by the destructor and read by the receiving thread; the atomic keeps that cross-thread
  // flag well defined.
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

// Fixture that brings the namespace harness up per test. h stays empty until SetUp has succeeded,
// and every helper below dereferences it.
class TunnelE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = skip_reason()) KORVO_SKIP_TEST(*reason);
    auto up = Harness::up();
    ASSERT_TRUE(up) << up.error();
    // The harness is moved into the optional, so it lives exactly as long as the fixture.
    h.emplace(std::move(*up));
  }

  std::vector<std::string> driver_args(std::vector<std::string> extra = {},
                                       std::vector<std::string> allowed_ips = {"0.0.0.0/0", "::/0"}) const {
    std::vector<std::string> argv = {KORVO_TUNNEL_DRIVER,
                                     "--private-key-file", h->client_wg_keyfile,
                                     "--peer-key", h->server_wg_pubkey,
                                     "--endpoint", h->server_wg_endpoint,
                                     "--address", h->client_tun_v4,
                                     "--address", h->client_tun_v6};
    // Each allowed IP gets its own "--allowed-ip" flag pair.
    for (const auto& a : allowed_ips) argv.insert(argv.end(), {"--allowed-ip", a});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Always uses the default full-tunnel allowed IPs. Tests that need other allowed IPs or a
  // changed endpoint call client_spawn with driver_args themselves.
  Process spawn_driver(std::vector<std::string> extra = {}) {
    auto p = h->client_spawn(driver_args(std::move(extra)));
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  // Stops polling early on "start failed" or when the process exits, so a failed start does not
  // wait out the whole limit. It returns true only if the "running on" line actually appeared.
  bool wait_running(Process& p, std::chrono::milliseconds limit = 30s) {
    return eventually([&] {
      auto out = p.stdout_text();
      return out.find("driver: running on ") != std::string::npos || out.find("start failed") != std::string::npos ||
             !p.running();
    }, limit) && p.stdout_text().find("driver: running on ") != std::string::npos;
  }

  // Takes the utun name from the driver's startup line, or returns an empty string, which the
  // callers assert against.
  std::string interface_of(const Process& p) {
    std::smatch m;
    std::string out = p.stdout_text();
    if (std::regex_search(out, m, std::regex("started successfully on interface: (utun[0-9]+)"))) return m[1];
    return "";
  }

  // Sends SIGTERM and waits up to 30 s. A wait that yields no exit code becomes -1, so both a hang
  // and a nonzero exit fail the tests' comparison with 0.
  int stop_driver(Process& p) {
    p.signal(SIGTERM);
    auto code = p.wait(30s);
    return code.value_or(-1);
  }

  // Runs a command in the client namespace. A failure is recorded as non-fatal and its output is
  // still returned, so the snapshot comparisons go on.
  std::string client_out(const std::vector<std::string>& argv) {
    auto r = h->client(argv);
    EXPECT_TRUE(r.ok()) << r.describe();
    return r.out;
  }

  // Reads the first line of "wg show <if> transfer": peer key, received bytes, sent bytes. Only
  // the first peer is read, and empty output leaves rx at 0.
  std::uint64_t server_rx_bytes() {
    auto r = h->server({"wg", "show", h->server_wg_if, "transfer"});
    std::istringstream in(r.out);
    std::string peer;
    std::uint64_t rx = 0, tx = 0;
    in >> peer >> rx >> tx;
    return rx;
  }

  std::optional<Harness> h;
};

// Route tables and resolv.conf are captured before the driver starts, so the end of the test can
// demand that stopping restores them exactly.
TEST_F(TunnelE2eTest, CarriesTrafficThroughTheTunnelAndStopRestoresTheSystem) {
  const std::string routes4_before = client_out({"ip", "-4", "route", "show"});
  const std::string routes6_before = client_out({"ip", "-6", "route", "show"});
  const std::string resolv_before = client_out({"cat", "/etc/resolv.conf"});

  auto driver = spawn_driver({"--dns", h->dns_v4});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  const std::string utun = interface_of(driver);
  ASSERT_FALSE(utun.empty()) << driver.stdout_text();
  EXPECT_THAT(driver.stdout_text(), HasSubstr("WireGuard handshake completed successfully!"));
  EXPECT_THAT(driver.stdout_text(), HasSubstr("DNS configured: [" + h->dns_v4 + "]"));

  // Routes: both halves of each family on the tunnel, and the server through the gateway.
  const std::string routes4 = client_out({"ip", "-4", "route", "show"});
  const std::string routes6 = client_out({"ip", "-6", "route", "show"});
  // Each family is covered by two /1 routes through the tunnel. Together they span all addresses
  // and are more specific than the default route, which therefore stays in place.
  EXPECT_THAT(routes4, HasSubstr("0.0.0.0/1 dev " + utun));
  EXPECT_THAT(routes4, HasSubstr("128.0.0.0/1 dev " + utun));
  EXPECT_THAT(routes4, HasSubstr("192.0.2.1 via 192.0.2.1"));
  EXPECT_THAT(routes6, HasSubstr("::/1 dev " + utun));
  EXPECT_THAT(routes6, HasSubstr("8000::/1 dev " + utun));
  // "ip route get" confirms that the kernel actually picks the tunnel for the outside addresses,
  // not just that the routes exist.
  EXPECT_THAT(client_out({"ip", "route", "get", h->internet_v4}), HasSubstr("dev " + utun));
  EXPECT_THAT(client_out({"ip", "-6", "route", "get", h->internet_v6}), HasSubstr("dev " + utun));
  // The services' DNS points at the tunnel's server.
  EXPECT_THAT(client_out({"cat", "/etc/resolv.conf"}), HasSubstr("nameserver " + h->dns_v4));

  // Ping and TCP to the server's tunnel address and to the "internet", through the server's
  // WireGuard interface.
  for (const auto& target : {h->server_tun_v4, h->internet_v4, h->server_tun_v6, h->internet_v6}) {
    // Two echoes per target, each waiting at most 2 s, over both IPv4 and IPv6.
    auto r = h->client({"ping", "-c", "2", "-W", "2", target});
    EXPECT_TRUE(r.ok()) << target << "\n" << r.describe();
  }
  // The TCP transfers run over IPv4 only.
  for (const auto& target : {h->server_tun_v4, h->internet_v4}) {
    const auto rx_before = server_rx_bytes();
    // "-s -1" makes iperf3 serve a single client and exit, so each target gets a fresh server
    // bound to that address.
    auto server = h->server_spawn({"iperf3", "-s", "-1", "-B", target});
    ASSERT_TRUE(server) << server.error();
    RunResult last;
    // Retried because the freshly spawned server may not be listening yet; each attempt sends for
    // 1 s with a 1000 ms connect timeout.
    bool done = eventually([&] {
      last = h->client({"iperf3", "-c", target, "-t", "1", "--connect-timeout", "1000"}, 20s);
      return last.ok();
    }, 20s);
    EXPECT_TRUE(done) << "TCP transfer to " << target << "\n" << last.describe();
    // The transfer crossed the server's WireGuard interface.
    EXPECT_GT(server_rx_bytes(), rx_before + 1'000'000) << h->server({"wg", "show", h->server_wg_if}).out;
  }

  // The stop must exit with 0, and the log must show each teardown step, from DNS restore through
  // interface removal to the final Stopped status.
  ASSERT_EQ(stop_driver(driver), 0) << driver.stdout_text() << driver.stderr_text();
  const std::string out = driver.stdout_text();
  EXPECT_THAT(out, HasSubstr("Restoring original DNS configuration..."));
  EXPECT_THAT(out, HasSubstr("All routes cleaned up successfully"));
  EXPECT_THAT(out, HasSubstr("Event loop finished successfully"));
  EXPECT_THAT(out, HasSubstr("Interface " + utun + " successfully removed"));
  EXPECT_THAT(out, HasSubstr("WireGuard tunnel stopped"));
  EXPECT_THAT(out, HasSubstr("driver: stop returned ok status=Stopped"));

  // No utun device may remain, and routes and DNS must match the snapshots taken before the driver
  // started.
  EXPECT_THAT(client_out({"ip", "link", "show"}), Not(HasSubstr("utun")));
  EXPECT_EQ(client_out({"ip", "-4", "route", "show"}), routes4_before);
  EXPECT_EQ(client_out({"ip", "-6", "route", "show"}), routes6_before);
  EXPECT_EQ(client_out({"cat", "/etc/resolv.conf"}), resolv_before);
}

TEST_F(TunnelE2eTest, WithoutDefaultRouteTheTimerAddsTheServerRouteOnceOneAppears) {
  // With no default route there is no gateway for the route to the server's endpoint when the
  // driver starts.
  client_out({"ip", "-4", "route", "del", "default"});
  // 300 ms timer ticks, each printing one of the lines that ticks() counts.
  auto driver = spawn_driver({"--timer-ms", "300", "--verbose-handshake"});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  EXPECT_THAT(driver.stderr_text(), HasSubstr("Warning: Server route not configured (no internet connection)\n"
                                              "VPN will auto-recover when network connectivity is restored\n"));
  // Three ticks without a gateway say nothing about the route.
  ASSERT_TRUE(eventually([&] { return ticks(driver.stdout_text()) >= 3; }, 30s)) << driver.stdout_text();
  // Three ticks have passed with no gateway, so the timer must not have claimed connectivity yet.
  EXPECT_THAT(driver.stdout_text(), Not(HasSubstr("Network connectivity detected")));

  // Restoring the default route gives the next timer tick a gateway to add the server route
  // through.
  client_out({"ip", "-4", "route", "add", "default", "via", h->gateway_v4});
  const std::string repaired = "[#] Successfully added server route! VPN recovered from network disconnect";
  ASSERT_TRUE(eventually([&] { return driver.stdout_text().find(repaired) != std::string::npos; }, 10s))
      << driver.stdout_text();
  // Three more ticks add nothing.
  const std::size_t at_repair = ticks(driver.stdout_text());
  ASSERT_TRUE(eventually([&] { return ticks(driver.stdout_text()) >= at_repair + 3; }, 30s)) << driver.stdout_text();
  const std::string out = driver.stdout_text();
  EXPECT_EQ(occurrences(out, "[#] Network connectivity detected! Adding server route 192.0.2.1 via 192.0.2.1"), 1u);
  EXPECT_EQ(occurrences(out, repaired), 1u);
  // The route the timer added is really in the table, and traffic to the outside address flows
  // again.
  EXPECT_THAT(client_out({"ip", "-4", "route", "show"}), HasSubstr("192.0.2.1 via 192.0.2.1"));
  auto ping = h->client({"ping", "-c", "1", "-W", "2", h->internet_v4});
  EXPECT_TRUE(ping.ok()) << ping.describe();

  // Stopping also removes the route the timer added.
  ASSERT_EQ(stop_driver(driver), 0);
  EXPECT_THAT(driver.stdout_text(), HasSubstr("[#] Successfully removed route 192.0.2.1"));
  EXPECT_THAT(client_out({"ip", "-4", "route", "show"}), Not(HasSubstr("192.0.2.1 via")));
}

TEST_F(TunnelE2eTest, UnansweredHandshakeWarnsAndTheTunnelStillRuns) {
  // The 2000 ms handshake timeout is what the expected warning reports as "after 2s".
  auto args = driver_args({"--handshake-timeout-ms", "2000"});
  // A port where nobody listens.
  for (auto& a : args)
    if (a == h->server_wg_endpoint) a = "192.0.2.1:51999";
  // client_spawn is called directly because the endpoint argument was rewritten in place.
  auto p = h->client_spawn(args);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(wait_running(*p)) << p->stdout_text() << p->stderr_text();
  // The failed first handshake is only a warning: start still reports Running, and the stop
  // afterwards succeeds.
  EXPECT_THAT(p->stderr_text(), HasSubstr("Warning: Initial handshake failed: Handshake timeout: no response from "
                                          "peer after 2s\nTunnel will remain up and handshake will be retried "
                                          "automatically\n"));
  EXPECT_THAT(p->stdout_text(), HasSubstr("driver: start returned status=Running"));
  ASSERT_EQ(stop_driver(*p), 0);
  EXPECT_THAT(p->stdout_text(), HasSubstr("driver: stop returned ok status=Stopped"));
}

TEST_F(TunnelE2eTest, TwoConcurrentStopsBothReturnStopped) {
  // Under --double-stop the driver prints two stop results. Both must be Stopped, while the DNS
  // restore and the event-loop wait each appear once, so the teardown itself ran only once.
  auto driver = spawn_driver({"--double-stop", "--dns", h->dns_v4});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  const std::string resolv_running = client_out({"cat", "/etc/resolv.conf"});
  ASSERT_EQ(stop_driver(driver), 0);
  const std::string out = driver.stdout_text();
  EXPECT_EQ(occurrences(out, "driver: stop returned ok status=Stopped"), 2u) << out;
  EXPECT_EQ(occurrences(out, "Restoring original DNS configuration..."), 1u);
  EXPECT_EQ(occurrences(out, "Waiting for event loop to finish..."), 1u);
  // After the stops, the device is gone and the tunnel's nameserver has left resolv.conf.
  EXPECT_THAT(client_out({"ip", "link", "show"}), Not(HasSubstr("utun")));
  EXPECT_THAT(client_out({"cat", "/etc/resolv.conf"}), Not(HasSubstr("nameserver " + h->dns_v4)));
}

// "N packets transmitted, M received" of ping's summary.
std::pair<int, int> ping_counts(const std::string& out) {
  // Returns {-1, -1} when the summary line is missing, so a ping that printed no summary fails the
  // check for 290 sent.
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("([0-9]+) packets transmitted, ([0-9]+) received"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// The engine's clock runs ten times faster (a 10 s tick every real second, a rekey every 12 to
// 13 real seconds; the protocol's own constants unchanged) while a ping goes through the tunnel
// every simulated second.
TEST_F(TunnelE2eTest, RekeysOnTimeWithOneInitiationEachAndNoLoss) {
  // With --clock-speed 10, the 1000 ms real timer is a 10 s simulated tick. --trace-engine makes
  // the driver print the initiation and handshake lines counted below.
  auto driver = spawn_driver({"--clock-speed", "10", "--timer-ms", "1000", "--trace-engine"});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  const auto began = std::chrono::steady_clock::now();
  // 290 pings span 290 simulated seconds: the session is renewed twice on its own timers.
  auto ping = h->client({"ping", "-c", "290", "-i", "0.1", "-W", "5", h->server_tun_v4}, 120s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string out = driver.stdout_text();
  const std::string err = driver.stderr_text();
  const auto [sent, received] = ping_counts(ping.out);
  const std::size_t initiations = occurrences(out, "driver: initiation sent");
  const std::size_t handshakes = occurrences(out, "driver: handshake response accepted at");
  // The first handshake is not a rekey, hence handshakes minus one. The guard keeps the unsigned
  // subtraction from wrapping when there were none.
  std::cout << "interop rekey: " << handshakes << " handshakes (" << (handshakes > 0 ? handshakes - 1 : 0)
            << " rekeys), " << initiations << " initiations, " << (sent - received) << " of " << sent
            << " pings lost, " << seconds << " s\n";
  // RecordProperty stores these figures as attributes of the test in gtest's XML report.
  RecordProperty("handshakes", static_cast<int>(handshakes));
  RecordProperty("initiations", static_cast<int>(initiations));
  RecordProperty("pings_lost", sent - received);

  EXPECT_TRUE(ping.ok()) << ping.describe();
  EXPECT_EQ(sent, 290) << ping.out;
  EXPECT_EQ(received, sent) << ping.out;
  // At least three handshakes means the first plus two rekeys. Equal initiation and handshake
  // counts mean no initiation went unanswered and had to be resent.
  EXPECT_GE(handshakes, 3u) << "the first handshake and at least two rekeys\n" << out;
  EXPECT_EQ(initiations, handshakes) << "one initiation per handshake\n" << out;
  // Neither error text may appear on stderr during the rekeys.
  EXPECT_THAT(err, Not(HasSubstr("WrongIndex")));
  EXPECT_THAT(err, Not(HasSubstr("Decapsulation error")));
  ASSERT_EQ(stop_driver(driver), 0);
}

// The server does not answer at first: a burst sent into the tunnel waits in the engine, and
// follows the handshake once the server answers.
TEST_F(TunnelE2eTest, BurstBeforeTheFirstHandshakeArrivesCompleteAndInOrder) {
  constexpr int kBurst = 50;
  // An nftables input chain at priority -10, which runs ahead of chains at the default priority 0,
  // drops UDP to the server's WireGuard port, so the client's initiations get no answer.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"nft", "add", "table", "inet", "korvo_block"},
        std::vector<std::string>{"nft", "add chain inet korvo_block input { type filter hook input priority -10 ; }"},
        std::vector<std::string>{"nft", "add", "rule", "inet", "korvo_block", "input", "udp", "dport",
                                 std::to_string(h->server_wg_port), "drop"}}) {
    auto r = h->server(cmd);
    ASSERT_TRUE(r.ok()) << r.describe();
  }
  NamespaceReceiver receiver;
  // The receiver listens on UDP port 7000 at the server's tunnel address, inside the server's
  // namespace.
  auto listening = receiver.start("/run/netns/" + h->server_ns, h->server_tun_v4, 7000);
  ASSERT_TRUE(listening) << listening.error();

  // The --burst value joins address, port and count with colons, reading <server tunnel
  // v4>:7000:50 here.
  auto driver = spawn_driver({"--clock-speed", "10", "--timer-ms", "1000", "--handshake-timeout-ms", "300",
                              "--trace-engine", "--burst", h->server_tun_v4 + ":7000:" + std::to_string(kBurst)});
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  // Once the driver reports all 50 packets queued, no handshake may have completed and nothing may
  // have reached the receiver.
  const std::string queued = "driver: packet queued for " + h->server_tun_v4;
  ASSERT_TRUE(eventually([&] { return occurrences(driver.stdout_text(), queued) >= kBurst; }, 30s))
      << driver.stdout_text();
  EXPECT_THAT(driver.stdout_text(), Not(HasSubstr("driver: handshake response accepted")));
  EXPECT_THAT(receiver.arrivals(), ::testing::IsEmpty());

  // Deleting the table removes its chain and drop rule in one step, so the server starts answering
  // initiations.
  auto unblock = h->server({"nft", "delete", "table", "inet", "korvo_block"});
  ASSERT_TRUE(unblock.ok()) << unblock.describe();
  // Waits for at least 50 arrivals.
  ASSERT_TRUE(eventually([&] { return receiver.arrivals().size() >= static_cast<std::size_t>(kBurst); }, 30s))
      << receiver.arrivals().size() << " of " << kBurst << " arrived\n" << driver.stdout_text();
  const auto arrivals = receiver.arrivals();
  std::vector<std::string> payloads, expected;
  for (const auto& a : arrivals) payloads.push_back(a.payload);
  for (int i = 0; i < kBurst; ++i) expected.push_back("burst " + std::to_string(i));
  // Exact comparison with "burst 0" through "burst 49", so loss, duplication and reordering all
  // fail.
  EXPECT_EQ(payloads, expected);

  std::smatch m;
  const std::string out = driver.stdout_text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("driver: handshake response accepted at ([0-9]+)"))) << out;
  // Last arrival minus the printed handshake time, in milliseconds. For example, a handshake at T
  // ns and a last arrival at T + 12,500,000 ns give 12.5 ms.
  const double drain_ms = static_cast<double>(arrivals.back().at_ns - std::stoll(m[1])) / 1e6;
  std::cout << "burst drain: " << kBurst << " packets arrived " << drain_ms << " ms after the handshake\n";
  RecordProperty("drain_ms", std::to_string(drain_ms));
  ASSERT_EQ(stop_driver(driver), 0);
}

// A split tunnel that admits only the server's tunnel address: the server sends from another of
// its addresses inside the valid session, and the packet is dropped.
TEST_F(TunnelE2eTest, PacketFromOutsideTheAllowedIpsIsDroppedInsideTheSession) {
  // The only allowed IP is the server's tunnel address as a /32, making a split tunnel.
  auto p = h->client_spawn(driver_args({}, {h->server_tun_v4 + "/32"}));
  ASSERT_TRUE(p) << p.error();
  Process& driver = *p;
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  // A ping from the server's default source must be answered. The same ping sourced from
  // internet_v4 with -I must get no reply, and the driver must log the drop.
  auto inside = h->server({"ping", "-c", "1", "-W", "3", "10.64.0.2"});
  EXPECT_TRUE(inside.ok()) << inside.describe();

  auto foreign = h->server({"ping", "-c", "1", "-W", "3", "-I", h->internet_v4, "10.64.0.2"});
  EXPECT_FALSE(foreign.ok()) << "answered: " << foreign.out;
  const std::string line = "Dropped packet from " + h->internet_v4 + ": source not in the peer's allowed IPs";
  EXPECT_TRUE(eventually([&] { return driver.stderr_text().find(line) != std::string::npos; }, 10s))
      << driver.stderr_text();
  ASSERT_EQ(stop_driver(driver), 0);
}

// The client's device with segmentation offloads, against wireguard-go and against the driver's
// own server mode: TCP streams of a known pattern both ways (a wrongly cut or merged segment keeps
// valid checksums, so only the bytes themselves show it), UDP both ways, the counters of the
// server's interface, and packets of the tunnel's maximum size and one byte over it.
enum class ServerKind { WireguardGo, Ours };

// Each test runs once per ServerKind. start_server fills side and server_if for that kind before
// the client starts.
class OffloadE2eTest : public TunnelE2eTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  // Endpoint and key of the server; the server's tunnel addresses without prefix; the client's
  // addresses with prefix; and the two networks the client allows.
  struct Side {
    std::string endpoint, peer_key, v4, v6, client_v4, client_v6, net4, net6;
  };

  void start_server() {
    // wireguard-go uses the harness's own endpoint, key and addresses.
    if (GetParam() == ServerKind::WireguardGo) {
      side = {h->server_wg_endpoint, h->server_wg_pubkey, h->server_tun_v4, h->server_tun_v6,
              h->client_tun_v4,      h->client_tun_v6,    "10.64.0.0/24",  "fd00:64::/64"};
      server_if = h->server_wg_if;
      return;
    }
    // umask 077 gives the new private key file owner-only permissions. The command prints the
    // public key, and its first line becomes peer_key.
    const std::string key = h->run_dir + "/ours-server.key";
    auto made = run({"sh", "-c", "umask 077; wg genkey >'" + key + "' && wg pubkey <'" + key + "'"});
    ASSERT_TRUE(made.ok()) << made.describe();
    side = {"192.0.2.1:51821", made.out.substr(0, made.out.find('\n')), "10.65.0.1", "fd00:65::1",
            "10.65.0.2/32",    "fd00:65::2/128",                         "10.65.0.0/24", "fd00:65::/64"};
    // The driver in server mode listens on 51821 and allows only the client's two /32 and /128
    // addresses. It is given only the IPv4 address; the IPv6 one is added below.
    auto p = h->server_spawn({KORVO_TUNNEL_DRIVER, "--server", "--private-key-file", key, "--peer-key",
                              h->client_wg_pubkey, "--listen", "51821", "--address", "10.65.0.1/24",
                              "--allowed-ip", "10.65.0.2/32", "--allowed-ip", "fd00:65::2/128"});
    ASSERT_TRUE(p) << p.error();
    server.emplace(std::move(*p));
    std::smatch m;
    ASSERT_TRUE(eventually([&] {
      const std::string out = server->stdout_text();
      return std::regex_search(out, m, std::regex("server listening on 51821 with (utun[0-9]+)"));
    }, 20s)) << server->stdout_text() << server->stderr_text();
    server_if = m[1];
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative.
    auto v6 = h->server({"ip", "addr", "add", "fd00:65::1/64", "dev", server_if, "nodad"});
    ASSERT_TRUE(v6.ok()) << v6.describe();
  }

  // The allowed IPs are just the tunnel's two networks, so only traffic to the server side goes
  // through the tunnel.
  Process start_client() {
    auto p = h->client_spawn({KORVO_TUNNEL_DRIVER, "--private-key-file", h->client_wg_keyfile, "--peer-key",
                              side.peer_key, "--endpoint", side.endpoint, "--address", side.client_v4,
                              "--address", side.client_v6, "--allowed-ip", side.net4, "--allowed-ip", side.net6});
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  // Reads a sysfs interface counter, returning 0 when the read fails.
  std::uint64_t client_if_counter(const std::string& utun, const std::string& name) {
    auto r = h->client({"cat", "/sys/class/net/" + utun + "/statistics/" + name});
    return r.ok() ? std::stoull(r.out) : 0;
  }

  // The bytes the server's tunnel interface received.
  std::uint64_t server_if_rx_bytes() {
    auto r = h->server({"cat", "/sys/class/net/" + server_if + "/statistics/rx_bytes"});
    return r.ok() ? std::stoull(r.out) : 0;
  }

  // One stream of `bytes` in the given direction, checked byte for byte at the receiving end.
  void stream(const std::string& server_address, bool upload, std::uint64_t bytes) {
    SCOPED_TRACE((upload ? "upload to " : "download from ") + server_address);
    const std::string n = std::to_string(bytes);
    auto p = h->server_spawn({KORVO_STREAM_CHECK, "serve", "7000", n, upload ? "receive" : "send"});
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(eventually([&] { return p->stdout_text().find("listening") != std::string::npos; }, 20s));
    auto c = h->client({KORVO_STREAM_CHECK, "connect", server_address + ":7000", n, upload ? "send" : "receive"}, 120s);
    EXPECT_TRUE(c.ok()) << c.describe();
    ASSERT_TRUE(p->wait(60s).has_value());
    const std::string receiver = upload ? p->stdout_text() : c.out;
    EXPECT_THAT(receiver, HasSubstr("received " + n + " ok")) << receiver;
  }

  Side side;
  std::string server_if;
  std::optional<Process> server;
};

TEST_P(OffloadE2eTest, TcpAndUdpBothWaysPacketsUpToTheMtuAndCounters) {
  start_server();
  // The ASSERTs inside start_server only return from that function, so the test stops here on
  // their fatal failure.
  if (HasFatalFailure()) return;
  auto driver = start_client();
  ASSERT_TRUE(wait_running(driver)) << driver.stdout_text() << driver.stderr_text();
  const std::string utun = interface_of(driver);
  // Our server prints "server running" once ready; wireguard-go needs no such wait.
  if (GetParam() == ServerKind::Ours) {
    ASSERT_TRUE(eventually([&] { return server->stdout_text().find("server running") != std::string::npos; }, 20s))
        << server->stdout_text() << server->stderr_text();
  }

  // The device took the kernel's segmentation offloads.
  auto features = h->client({"ethtool", "-k", utun});
  ASSERT_TRUE(features.ok()) << features.describe();
  // "ethtool -k" lists the device's features. Both TCP segmentation offloads must be on.
  EXPECT_THAT(features.out, HasSubstr("tx-tcp-segmentation: on"));
  EXPECT_THAT(features.out, HasSubstr("tx-tcp6-segmentation: on"));

  const auto rx_before = server_if_rx_bytes();
  // 16,000,000 bytes per stream, in each direction, over IPv4 and IPv6.
  constexpr std::uint64_t kStream = 16'000'000;
  // The IPv6 address is bracketed so that appending ":7000" gives a valid host:port.
  for (const std::string& address : {side.v4, "[" + side.v6 + "]"}) {
    // The kernel hands the device super-packets: during an upload the client's interface sends
    // fewer packets than MTU-sized segments would need (at least two segments each).
    const auto tx_bytes = client_if_counter(utun, "tx_bytes");
    const auto tx_packets = client_if_counter(utun, "tx_packets");
    stream(address, true, kStream);
    const auto bytes = client_if_counter(utun, "tx_bytes") - tx_bytes;
    const auto packets = client_if_counter(utun, "tx_packets") - tx_packets;
    EXPECT_GT(bytes, kStream);
    // More than 1420 bytes per packet on average proves that super-packets were sent. For example,
    // 16,800,000 bytes in 8,000 packets is 2,100 per packet. The max keeps a zero packet count
    // from dividing by zero.
    EXPECT_GT(bytes / std::max<std::uint64_t>(packets, 1), 1420u) << bytes << " bytes in " << packets << " packets";
    stream(address, false, kStream);
  }
  // The two uploads alone carry 2 × 16,000,000 bytes into the server's interface.
  EXPECT_GT(server_if_rx_bytes(), rx_before + 2 * kStream);

  // iperf3 over TCP and UDP, each way.
  for (const auto& [udp, reverse] : std::vector<std::pair<bool, bool>>{{false, false}, {false, true}, {true, false}, {true, true}}) {
    // The four combinations of TCP or UDP with upload or download; -R makes the server send.
    SCOPED_TRACE(std::string(udp ? "UDP" : "TCP") + (reverse ? " download" : " upload"));
    auto iperf = h->server_spawn({"iperf3", "-s", "-1", "-B", side.v4});
    ASSERT_TRUE(iperf) << iperf.error();
    RunResult r;
    ASSERT_TRUE(eventually([&] {
      std::vector<std::string> argv = {"iperf3", "-c", side.v4, "-t", "1", "--connect-timeout", "1000"};
      // UDP at 100 Mbit/s with 1300-byte datagrams, which fits under the tunnel's 1420 bytes.
      if (udp) argv.insert(argv.end(), {"-u", "-b", "100M", "-l", "1300"});
      if (reverse) argv.push_back("-R");
      r = h->client(argv, 30s);
      return r.ok();
    }, 30s)) << r.describe();
    if (udp) {
      std::smatch m;
      // Parses the receiver line "lost/total (percent%)". Total minus lost must exceed 500
      // datagrams that arrived.
      ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(([0-9]+)/([0-9]+) \([0-9.e+-]+%\)\s+receiver)"))) << r.out;
      EXPECT_GT(std::stoul(m[2]) - std::stoul(m[1]), 500u) << "datagrams that arrived\n" << r.out;
    } else {
      // A TCP run must end with a receiver summary that gives bytes and a bitrate.
      EXPECT_THAT(r.out, ::testing::MatchesRegex("(.|\n)*[0-9.]+ [KMG]Bytes +[0-9.]+ [KMG]bits/sec +receiver(.|\n)*")) << r.out;
    }
    // The server was started with -1, so it exits after its one client.
    ASSERT_TRUE(iperf->wait(30s).has_value());
  }

  // 1420 bytes fit the tunnel in either direction; 1421 with "don't fragment" are refused before
  // they reach it.
  const std::string client_v4 = side.client_v4.substr(0, side.client_v4.find('/'));
  // The prefix length is stripped, leaving a bare address to ping.
  const std::string client_v6 = side.client_v6.substr(0, side.client_v6.find('/'));
  // ICMP payload sizes: 1392 + 8 ICMP + 20 IPv4 header = 1420, and 1372 + 8 + 40 IPv6 header =
  // 1420. Each size plus one makes 1421, which must be refused.
  for (const auto& [from_client, to, size, ok] : std::vector<std::tuple<bool, std::string, int, bool>>{
           {true, side.v4, 1392, true},   {false, client_v4, 1392, true},  {true, side.v6, 1372, true},
           {false, client_v6, 1372, true}, {true, side.v4, 1393, false},   {false, client_v4, 1393, false},
           {true, side.v6, 1373, false},  {false, client_v6, 1373, false}}) {
    const std::vector<std::string> argv = {"ping", "-c", "1", "-W", "3", "-M", "do", "-s", std::to_string(size), to};
    RunResult r;
    // "-M do" forbids fragmentation. Each case is retried for up to 10 s until its result matches
    // the expectation, pass or fail.
    const bool passed = eventually([&] {
      r = from_client ? h->client(argv) : h->server(argv);
      return r.ok() == ok;
    }, 10s);
    EXPECT_TRUE(passed) << (from_client ? "client" : "server") << " -> " << to << " size " << size << "\n" << r.describe();
    if (!ok) {
      // The refused sizes must fail locally with "message too long", not just time out.
      EXPECT_THAT(r.out + r.err, HasSubstr("message too long"));
    }
  }

  // After the clean stop, stderr must contain no TUN read or write errors, and no utun device may
  // be left.
  ASSERT_EQ(stop_driver(driver), 0) << driver.stdout_text() << driver.stderr_text();
  EXPECT_THAT(driver.stdout_text(), HasSubstr("driver: stop returned ok status=Stopped"));
  EXPECT_THAT(driver.stderr_text(), Not(HasSubstr("Failed to write to TUN")));
  EXPECT_THAT(driver.stderr_text(), Not(HasSubstr("TUN read error")));
  EXPECT_THAT(client_out({"ip", "link", "show"}), Not(HasSubstr("utun")));
}

// The suite names are "Ours" and "WireguardGo", taken from each run's parameter.
INSTANTIATE_TEST_SUITE_P(Servers, OffloadE2eTest, ::testing::Values(ServerKind::WireguardGo, ServerKind::Ours),
                         [](const auto& info) { return info.param == ServerKind::Ours ? "Ours" : "WireguardGo"; });

}  // namespace
}  // namespace korvo::e2e
