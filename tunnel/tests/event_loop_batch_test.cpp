// The event loop over a batching device: segments of one read handed out across passes, dropped
// packets reported without stopping the batch, and lines that keep the order of the datagrams
// while the device writes wait for the end of a batch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "event_loop.h"
#include "fakes.h"

namespace korvo::tunnel {
namespace {

using ::testing::ElementsAre;
using Kind = EngineResult::Kind;
using testing::FakeEngine;

// A device whose packets are scripted: its descriptor never becomes readable, so the loop can
// learn of them only through pending().
class ScriptedDevice final : public platform::TunDevice {
 public:
  // An eventfd starts with a zero counter and nothing here writes to it, so the loop can poll this
  // descriptor without it ever turning readable.
  ScriptedDevice() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ScriptedDevice() override { ::close(fd_); }
  const std::string& name() const override { return name_; }
  int fd() const override { return fd_; }
  // The plain read path always reports EAGAIN; packets reach the loop only through read_packet.
  std::expected<std::size_t, int> read(std::span<std::uint8_t>) override { return std::unexpected(EAGAIN); }
  std::expected<void, int> write(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mutex);
    if (write_error != 0) return std::unexpected(write_error);
    written.emplace_back(p.begin(), p.end());
    return {};
  }
  // Each call consumes one scripted entry, error entries included, so after a failed read the next
  // call moves on to the next packet. The packet is copied into the caller's slot and the returned
  // span points into that slot.
  std::expected<std::span<const std::uint8_t>, int> read_packet(std::span<std::uint8_t> slot) override {
    std::lock_guard lock(mutex);
    if (reads.empty()) return std::unexpected(EAGAIN);
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return std::unexpected(next.error());
    std::copy(next->begin(), next->end(), slot.begin());
    return std::span<const std::uint8_t>(slot.data(), next->size());
  }
  // Counts error entries as pending too, and is the loop's only sign that more packets wait.
  bool pending() const override {
    std::lock_guard lock(mutex);
    return !reads.empty();
  }

  // Taken by every device call, since in some tests the loop calls them from its own thread while
  // the test reads written.
  mutable std::mutex mutex;
  std::deque<std::expected<std::string, int>> reads;
  std::vector<std::string> written;
  // When non-zero, every write fails with this errno and nothing is recorded.
  int write_error = 0;

 private:
  int fd_;
  std::string name_ = "utun4";
};

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

class EventLoopBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output = std::make_shared<CapturedOutput>();
    TunnelContext ctx;
    ctx.output = output;
    WireGuardConfig config;
    PeerConfig peer;
    peer.allowed_ips.push_back(AllowedIp{IpAddress::parse("10.0.0.0").value(), 8});
    config.peers.push_back(peer);
    parts.shared = std::make_shared<TunnelShared>(ctx, config, TunnelOptions{});

    sockaddr_in loop_address{}, server_address{};
    parts.socket = std::make_unique<UdpSocket>(testing::loopback_udp_socket(loop_address, SOCK_NONBLOCK));
    server = testing::loopback_udp_socket(server_address, SOCK_NONBLOCK);
    sockaddr_storage ss{};
    std::memcpy(&ss, &server_address, sizeof server_address);
    parts.endpoint = SocketAddress::from_sockaddr(ss);
    std::memcpy(&loop_ss, &loop_address, sizeof loop_address);

    auto d = std::make_unique<ScriptedDevice>();
    // A raw pointer is kept so the test can script the device after the parts own it.
    device = d.get();
    parts.device = std::move(d);
    script = std::make_shared<FakeEngine::Script>();
    // Encapsulation prefixes each packet with "E:", so the server sees "E:p0" for the packet "p0".
    script->encapsulate = [](std::span<const std::uint8_t> p, std::span<std::uint8_t> out) {
      return FakeEngine::put(out, "E:" + text(p), Kind::WriteToNetwork);
    };
    parts.engine = std::make_unique<FakeEngine>(script);
    auto channel = make_shutdown_channel();
    ASSERT_TRUE(channel);
    shutdown = std::move(channel->first);
    parts.shutdown = std::move(channel->second);
    auto timer = PeriodicTimer::create();
    ASSERT_TRUE(timer);
    parts.timer = std::move(*timer);
    loop = std::make_unique<EventLoop>(parts);
  }

  void TearDown() override {
    loop.reset();
    parts = LoopParts{};
    ::close(server);
  }

  // What the loop sent to the server, waiting for each datagram.
  std::vector<std::string> server_receives(std::size_t count) {
    std::vector<std::string> got;
    char buf[2048];
    // Each wait is capped at 20 seconds. On a timeout it returns what arrived so far, so a missing
    // datagram shows as a short vector in the assertion.
    while (got.size() < count) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n >= 0) got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Sends one datagram from the server socket to the loop's address, asserting it went out whole.
  void to_loop(const std::string& datagram) {
    ASSERT_EQ(::sendto(server, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&loop_ss),
                       sizeof(sockaddr_in)),
              static_cast<ssize_t>(datagram.size()));
  }

  std::shared_ptr<CapturedOutput> output;
  std::shared_ptr<FakeEngine::Script> script;
  ScriptedDevice* device = nullptr;
  LoopParts parts;
  std::unique_ptr<ShutdownSender> shutdown;
  std::unique_ptr<EventLoop> loop;
  int server = -1;
  sockaddr_storage loop_ss{};
};

// With the descriptor silent, all 150 packets leave only if the loop keeps asking pending() after
// each pass. The order of the E: datagrams shows they go out in read order.
TEST_F(EventLoopBatchTest, PacketsTheDeviceHoldsLeaveWithoutItsDescriptorSignalling) {
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {  // more than one pass takes
    device->reads.push_back("p" + std::to_string(i));
    expected.push_back("E:p" + std::to_string(i));
  }
  AbortToken token;
  std::thread runner([&] { loop->run(token); });
  const auto got = server_receives(expected.size());
  // Shutdown is sent only after the expected datagrams arrived or the wait gave up, then the
  // runner is joined.
  shutdown->send();
  runner.join();
  EXPECT_EQ(got, expected);
}

TEST_F(EventLoopBatchTest, DroppedDevicePacketsAreReportedAndTheRestOfThePassGoesOn) {
  // Two errors sit between good packets: one on_device call must send all three and log one line
  // per error, in order.
  device->reads = {"a", std::unexpected(EINVAL), "b", std::unexpected(EMSGSIZE), "c"};
  loop->on_device();
  EXPECT_EQ(server_receives(3), (std::vector<std::string>{"E:a", "E:b", "E:c"}));
  EXPECT_THAT(output->err_lines(), ElementsAre("TUN read error: Invalid argument (os error 22)",
                                               "TUN read error: Message too long (os error 90)"));
}

TEST_F(EventLoopBatchTest, DeviceWritesWaitForTheBatchButLinesKeepTheDatagramsOrder) {
  // "T:n": a packet from inside the allowed IPs; "F": one from outside; "X": refused.
  int seen = 0;
  script->decapsulate = [&](std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
    ++seen;
    const std::string s = text(d);
    if (s == "X") return EngineResult::failure("InvalidMac");
    const std::string packet = testing::ipv4_packet(s == "F" ? "192.168.1.1" : "10.0.0.1", "10.0.0.2", s);
    return FakeEngine::put(out, packet, Kind::WriteToTunnelV4);
  };
  // Every device write fails, so each accepted packet yields a write-failure line.
  device->write_error = EIO;
  for (const char* d : {"T:1", "X", "T:2", "F", "T:3"}) to_loop(d);
  // One poll may find only some datagrams queued, so on_network is called until the script has
  // seen all five.
  while (seen < 5) {
    pollfd p{parts.socket->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "datagrams never arrived";
    loop->on_network();
  }
  const std::string failed = "Failed to write to TUN: Input/output error (os error 5)";
  // The lines follow the datagram order T:1, X, T:2, F, T:3, even though the failed writes happen
  // at the end of a batch.
  EXPECT_THAT(output->err_lines(),
              ElementsAre(failed, "Decapsulation error: InvalidMac", failed,
                          "Dropped packet from 192.168.1.1: source not in the peer's allowed IPs", failed));

  // Written, they reach the device in the order they came.
  device->write_error = 0;
  seen = 0;
  // The 20 packets may arrive over several on_network calls. ends_with skips the 20-byte IPv4
  // header that ipv4_packet puts before each payload.
  for (int i = 0; i < 20; ++i) to_loop("T:" + std::to_string(i));
  while (seen < 20) {
    pollfd p{parts.socket->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    loop->on_network();
  }
  ASSERT_EQ(device->written.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(device->written[i].ends_with("T:" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace korvo::tunnel
