// A removal the daemon has received runs to its end whatever its caller does meanwhile: the
// tunnel manager over its fakes behind run_server, called over the real socket by callers that
// cancel or go away while the removal is held in the kill switch's switch-off or waits for the
// manager's lock.

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "grpc/tunnel_manager_access.h"
#include "manager_fakes.h"
#include "server/run_server.h"
#include "wireguard.grpc.pb.h"

namespace korvo::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Only ends a run that is already broken.
constexpr auto kBound = 60s;
constexpr const char* kRemoved = "remove_configuration succeeded";

template <typename P>
bool wait_until(P pred) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The manager as the handlers reach it, telling when a caller has asked for its lock.
class WatchedAccess final : public rpc::ManagerAccess {
 public:
  explicit WatchedAccess(std::shared_ptr<rpc::ManagerAccess> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<rpc::ManagerSession> lock() override {
    {
      std::lock_guard g(m_);
      ++askers_;
      changed_.notify_all();
    }
    return inner_->lock();
  }
  std::unique_ptr<rpc::ManagerSession> try_lock_for(std::chrono::milliseconds limit) override {
    return inner_->try_lock_for(limit);
  }
  int askers() {
    std::lock_guard g(m_);
    return askers_;
  }
  bool wait_for_askers(int n) {
    std::unique_lock g(m_);
    return changed_.wait_for(g, kBound, [&] { return askers_ >= n; });
  }

 private:
  std::shared_ptr<rpc::ManagerAccess> inner_;
  std::mutex m_;
  std::condition_variable changed_;
  int askers_ = 0;
};

// Opens the gate when the test ends, however it ends, so that no handler stays blocked on it.
struct OpenAtExit {
  std::shared_ptr<Gate> gate;
  ~OpenAtExit() { gate->open(); }
};

// A caller with its own connection to the daemon, which it can cancel its call on or close.
class Caller {
 public:
  explicit Caller(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The channel owns its descriptor; ours, a duplicate, can still cut the connection.
    if (connected_) channel_ = grpc::CreateInsecureChannelFromFd("daemon", ::dup(fd_));
  }
  ~Caller() { ::close(fd_); }

  bool connected() const { return connected_; }

  void remove() {
    stub_ = wireguard::Wireguard::NewStub(channel_);
    stub_->async()->remove(&context_, &request_, &reply_, [this](grpc::Status s) { ended_.set_value(s); });
  }
  void cancel() { context_.TryCancel(); }
  // As when the caller's process ends: the connection goes, the call with it.
  void close_connection() { ::shutdown(fd_, SHUT_RDWR); }
  std::optional<grpc::Status> outcome() {
    auto f = ended_.get_future();
    if (f.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<wireguard::Wireguard::Stub> stub_;
  grpc::ClientContext context_;
  google::protobuf::Empty request_;
  wireguard::Response reply_;
  std::promise<grpc::Status> ended_;
};

class RpcRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = f_.dir + "/rpc";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/seat0") << "ACTIVE_UID=" << ::geteuid() << "\n";
    access_ = std::make_shared<WatchedAccess>(rpc::tunnel_manager_access(f_.shared));
    server::ServerDeps deps;
    deps.env.effective_uid = ::geteuid();
    deps.env.root_runtime_dir = dir_;
    deps.env.xdg_runtime_dir = dir_;
    deps.env.stop = [](const std::string& m) { FAIL() << m; };
    deps.manager = access_;
    deps.test_run = [] { return std::expected<void, std::string>{}; };
    deps.console = {dir_ + "/seat0", "/nonexistent"};
    deps.shutdown = shutdown_;
    socket_ = dir_ + "/korvovpn/daemon.sock";
    server_ = std::async(std::launch::async, [this, deps] {
      auto r = server::run_server(deps);
      removed_when_server_ended_ = has_line(f_.logs, kRemoved);
      return r;
    });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket_); }));

    // Connected, with the kill switch on.
    {
      auto m = f_.shared->lock();
      ASSERT_TRUE(m->set_configuration(sample_config()));
      ASSERT_TRUE(m->set_kill_switch(true));
    }
    ASSERT_TRUE(wait_until([&] { return f_.tunnels->last() && f_.tunnels->last()->running; }));
    ASSERT_TRUE(f_.pf->is_pf_on());
    ASSERT_TRUE(f_.marker_exists());
    ASSERT_TRUE(f_.persistence->load_config());
  }

  void TearDown() override {
    shutdown_->fire();
    if (server_.valid()) {
      auto r = server_.get();
      EXPECT_TRUE(r) << r.error();
    }
  }

  // The removal ran to its end: no configuration in memory or in the keychain, the kill switch
  // off and its flag cleared, the tunnel stopped and the connection marker gone.
  void expect_removed(std::size_t mark = 0) {
    ASSERT_TRUE(wait_until([&] { return f_.logs.text().find(kRemoved, mark) != std::string::npos; }))
        << f_.logs.text();
    auto m = f_.shared->lock();
    EXPECT_FALSE(m->get_configuration());
    EXPECT_FALSE(m->is_connected());
    EXPECT_FALSE(m->get_status().kill_switch_enabled);
    EXPECT_FALSE(f_.persistence->load_config());
    EXPECT_FALSE(f_.pf->is_pf_on());
    EXPECT_FALSE(f_.pf->anchor());
    EXPECT_FALSE(f_.tunnels->last()->running);
    EXPECT_FALSE(f_.marker_exists());
  }

  ManagerFixture f_;
  std::shared_ptr<WatchedAccess> access_;
  std::shared_ptr<server::ShutdownSignal> shutdown_ = std::make_shared<server::ShutdownSignal>();
  std::string dir_, socket_;
  std::atomic<bool> removed_when_server_ended_{false};
  std::future<std::expected<void, std::string>> server_;
};

TEST_F(RpcRemoval, CallerThatGoesAwayDoesNotCutItShort) {
  enum class Held { InTheSwitchOff, ForTheLock };
  enum class GoesAway { Cancels, ClosesItsConnection };
  struct Case {
    const char* what;
    Held held;
    GoesAway goes;
  };
  const Case cases[] = {
      {"cancelled during the kill switch's switch-off", Held::InTheSwitchOff, GoesAway::Cancels},
      {"connection closed during the kill switch's switch-off", Held::InTheSwitchOff, GoesAway::ClosesItsConnection},
      {"cancelled while waiting for the manager's lock", Held::ForTheLock, GoesAway::Cancels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases[0]) {
      // Back to connected with the kill switch on.
      auto m = f_.shared->lock();
      ASSERT_TRUE(m->set_configuration(sample_config()));
      ASSERT_TRUE(m->set_kill_switch(true));
    }
    ASSERT_TRUE(wait_until([&] { return f_.tunnels->last()->running && f_.pf->is_pf_on(); }));
    const auto mark = f_.logs.text().size();

    const int askers = access_->askers();
    auto gate = f_.pf->hold_next_disable();
    OpenAtExit open{gate};
    std::optional<SharedTunnelManager::Locked> other;
    if (c.held == Held::ForTheLock) other.emplace(f_.shared->lock());

    Caller caller(socket_);
    ASSERT_TRUE(caller.connected());
    caller.remove();
    if (c.held == Held::InTheSwitchOff) {
      ASSERT_TRUE(f_.pf->wait_disable_held(kBound)) << "the removal reached the switch-off";
    } else {
      ASSERT_TRUE(access_->wait_for_askers(askers + 1)) << "the removal asked for the lock";
    }
    if (c.goes == GoesAway::Cancels) {
      caller.cancel();
    } else {
      caller.close_connection();
    }
    auto outcome = caller.outcome();
    ASSERT_TRUE(outcome) << "the call ended for its caller";
    EXPECT_FALSE(outcome->ok());
    EXPECT_EQ(f_.logs.text().find(kRemoved, mark), std::string::npos) << "still held";

    other.reset();
    gate->open();
    expect_removed(mark);
  }
}

// The daemon asked to end while a removal whose caller cancelled still runs: the shutdown cannot
// have the lock, and the server ends only after the removal has.
TEST_F(RpcRemoval, ServerEndsAfterARemovalWhoseCallerCancelled) {
  auto gate = f_.pf->hold_next_disable();
  OpenAtExit open{gate};
  Caller caller(socket_);
  ASSERT_TRUE(caller.connected());
  caller.remove();
  ASSERT_TRUE(f_.pf->wait_disable_held(kBound));
  caller.cancel();
  ASSERT_TRUE(caller.outcome());

  // What the signal thread does on SIGTERM.
  auto outcome = server::graceful_shutdown(*access_, {100ms, 5000ms});
  EXPECT_FALSE(outcome.stop_abandoned);
  EXPECT_TRUE(has_line(f_.logs, "Timeout acquiring tunnel manager lock during shutdown"));
  shutdown_->fire(outcome.stop_abandoned);
  // Released once the server waits for the removal, or once it has ended without it.
  ASSERT_TRUE(wait_until([&] {
    return has_line(f_.logs, "Calls still in progress: 1") ||
           server_.wait_for(0s) == std::future_status::ready;
  }));
  gate->open();
  auto served = server_.get();
  EXPECT_TRUE(served) << served.error();
  EXPECT_TRUE(removed_when_server_ended_) << "the server ended while the removal still ran";
  expect_removed();
}

}  // namespace
}  // namespace korvo::daemon
