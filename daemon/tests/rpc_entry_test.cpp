// Socket path rules, the graceful shutdown's limits, the log filter and the test method's
// environment file.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <future>

#include "grpc/test_wireguard.h"
#include "grpc/tunnel_manager_access.h"
#include "log_capture.h"
#include "manager_fakes.h"
#include "rpc_fake_manager.h"
#include "server/log_setup.h"
#include "server/shutdown.h"
#include "server/socket_path.h"

namespace korvo::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RpcSocketPath, ByUidAndEnvironment) {
  struct Case {
    uid_t uid;
    std::optional<std::string> xdg, home;
    std::string path;  // empty: the process stops
  };
  std::vector<Case> cases = {
      {0, "/run/user/1000", "/root", "/var/run/korvovpn/daemon.sock"},
      {1000, "/run/user/1000", "/home/u", "/run/user/1000/korvovpn/daemon.sock"},
      {1000, std::nullopt, std::nullopt, "/tmp/korvovpn/daemon.sock"},
      {1000, std::nullopt, "/home/u", ""},
      // Empty or relative XDG_RUNTIME_DIR counts as unset.
      {1000, "", std::nullopt, "/tmp/korvovpn/daemon.sock"},
      {1000, "relative", "/home/u", ""},
  };
  for (const auto& tc : cases) {
    testing::LogCapture logs;
    std::optional<std::string> stopped;
    RuntimeEnv env;
    env.effective_uid = tc.uid;
    env.xdg_runtime_dir = tc.xdg;
    env.home = tc.home;
    env.stop = [&](const std::string& m) { stopped = m; };
    auto path = server::get_socket_path(env);
    if (tc.path.empty()) {
      EXPECT_EQ(stopped, "macOS daemon must be run as root");
      EXPECT_EQ(logs.text(),
                "error korvovpn_service macOS daemon must be run as root via launchd\n"
                "error korvovpn_service The daemon cannot create socket in user directory\n");
    } else {
      EXPECT_EQ(path, tc.path);
      EXPECT_FALSE(stopped);
      bool tmp = tc.path.starts_with("/tmp/");
      EXPECT_EQ(logs.text(), tmp ? "warning korvovpn_service Using /tmp for socket - this is not ideal for production\n" : "");
    }
  }
}

// Each test waits for the stop the shutdown started (outcome.stop) before its manager goes.
TEST(RpcGracefulShutdown, StopsAConnectedTunnelWithinItsLimits) {
  testing::FakeManager manager;
  manager.state.connected = true;
  testing::LogCapture logs;
  auto outcome = server::graceful_shutdown(manager, {1000ms, 60s});
  ASSERT_TRUE(outcome.stop.valid());
  EXPECT_FALSE(outcome.stop_abandoned);
  EXPECT_EQ(manager.state.recorded(), (std::vector<std::string>{"is_connected", "stop_tunnel_for_shutdown"}));
  EXPECT_EQ(logs.text(),
            "info korvovpn_service Starting graceful shutdown - checking if VPN is connected\n"
            "info korvovpn_service VPN is connected, stopping tunnel to restore DNS settings\n"
            "info korvovpn_service Preserving connection state for auto-reconnect after restart\n"
            "info korvovpn_service Tunnel stopped successfully, DNS settings restored, connection state preserved\n"
            "info korvovpn_service Graceful shutdown complete\n");
  // The stop released the lock before its result was known.
  EXPECT_TRUE(manager.try_lock_for(0ms));
}

TEST(RpcGracefulShutdown, LockTimeoutStopsNothing) {
  testing::FakeManager manager;
  manager.state.connected = true;
  auto held = manager.lock();
  testing::LogCapture logs;
  auto outcome = server::graceful_shutdown(manager, {50ms, 60s});
  EXPECT_FALSE(outcome.stop.valid());
  EXPECT_FALSE(outcome.stop_abandoned);
  EXPECT_EQ(manager.state.recorded(), std::vector<std::string>{});
  EXPECT_EQ(logs.text(),
            "info korvovpn_service Starting graceful shutdown - checking if VPN is connected\n"
            "error korvovpn_service Timeout acquiring tunnel manager lock during shutdown\n");
}

TEST(RpcGracefulShutdown, FailedAbandonedAndNeedlessStops) {
  {
    testing::FakeManager manager;
    manager.state.connected = true;
    manager.state.fail = "Invalid WireGuard result: boom";
    testing::LogCapture logs;
    auto outcome = server::graceful_shutdown(manager, {1000ms, 60s});
    EXPECT_FALSE(outcome.stop_abandoned);
    EXPECT_NE(logs.text().find("error korvovpn_service Error stopping tunnel during shutdown: Invalid WireGuard result: boom\n"
                               "info korvovpn_service Graceful shutdown complete\n"),
              std::string::npos);
  }
  {
    // A stop that outlives its limit is abandoned; it keeps the lock until it ends.
    testing::FakeManager manager;
    manager.state.connected = true;
    std::promise<void> release;
    manager.state.during_shutdown_stop = [held = release.get_future().share()] { held.wait(); };
    testing::LogCapture logs;
    auto outcome = server::graceful_shutdown(manager, {1000ms, 50ms});
    EXPECT_TRUE(outcome.stop_abandoned);
    EXPECT_NE(logs.text().find("error korvovpn_service Timeout stopping tunnel during shutdown - DNS may not be restored\n"
                               "info korvovpn_service Graceful shutdown complete\n"),
              std::string::npos);
    EXPECT_FALSE(manager.try_lock_for(0ms));
    release.set_value();
    ASSERT_TRUE(outcome.stop.get());
    EXPECT_TRUE(manager.try_lock_for(0ms));
  }
  {
    testing::FakeManager manager;
    testing::LogCapture logs;
    auto outcome = server::graceful_shutdown(manager, {1000ms, 60s});
    EXPECT_FALSE(outcome.stop.valid());
    EXPECT_EQ(logs.text(),
              "info korvovpn_service Starting graceful shutdown - checking if VPN is connected\n"
              "info korvovpn_service VPN is not connected, no cleanup needed\n"
              "info korvovpn_service Graceful shutdown complete\n");
  }
}

// A start held before it marks the state connected is stopped by the shutdown, which keeps the
// connection marker; no tunnel comes up after the daemon has ended.
TEST(RpcGracefulShutdown, StopsAStartNotMarkedConnectedYet) {
  testing::ManagerFixture f;
  {
    auto m = f.shared->lock();
    ASSERT_TRUE(m->build_tunnel_from_config(testing::sample_config()));
  }
  auto hold = f.hold_next_clock_read();
  ASSERT_TRUE(f.shared->lock()->start_tunnel());
  auto tunnel = f.tunnels->last();
  auto access = rpc::tunnel_manager_access(f.shared);
  server::ShutdownOutcome outcome;
  {
    testing::OpenWhen opener(hold, [&] { return tunnel->stops > 0; });
    outcome = server::graceful_shutdown(*access, {2000ms, 60s});
  }
  ASSERT_TRUE(outcome.stop.valid()) << "the pending start was not seen";
  EXPECT_FALSE(outcome.stop_abandoned);
  EXPECT_TRUE(testing::has_line(f.logs, "VPN is connected, stopping tunnel to restore DNS settings"));
  EXPECT_EQ(tunnel->starts, 1);
  EXPECT_FALSE(tunnel->running);
  EXPECT_TRUE(f.marker_exists()) << "kept for the next start";
}

TEST(RpcLogFilter, DefaultsAndDirectives) {
  using spdlog::level::debug, spdlog::level::info, spdlog::level::warn;
  auto d = server::TargetFilter::defaults();
  EXPECT_TRUE(d.enabled("korvovpn_service::grpc::middleware", info));
  EXPECT_FALSE(d.enabled("korvovpn_service::grpc::middleware", debug));
  EXPECT_TRUE(d.enabled("grpc", info));
  EXPECT_FALSE(d.enabled("korvovpn_servicex", info));
  EXPECT_FALSE(d.enabled("other", spdlog::level::err));

  auto f = server::TargetFilter::parse("warn,korvovpn_service::grpc=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("korvovpn_service::grpc::wireguard_service", debug));
  EXPECT_FALSE(f->enabled("korvovpn_service::tunnel", info));
  EXPECT_TRUE(f->enabled("anything", warn));
  for (const char* bad : {"", "loud", "a=b", "=info", "x=info,verbose"}) {
    EXPECT_FALSE(server::TargetFilter::parse(bad)) << bad;
  }
}

TEST(RpcLogFile, NamedByTheUtcDateAndAppended) {
  char tmpl[] = "/tmp/korvo-rpc-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::string expected = dir + "/korvovpn-service.log." + date;
  std::ofstream(expected) << "earlier\n";
  auto sink = server::UtcDailyFileSink::open(dir, "korvovpn-service.log");
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_EQ((*sink)->current_path(), expected);
  spdlog::logger logger("korvovpn_service", *sink);
  logger.info("hello");
  std::ifstream in(expected);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "earlier");
  EXPECT_NE(second.find("hello"), std::string::npos);
  EXPECT_FALSE(server::UtcDailyFileSink::open(dir + "/missing", "x"));
  std::filesystem::remove_all(dir);
}

// Every line carries the source line it was written at, after its target.
TEST(RpcLogLine, FieldsIncludeTheSourceLine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(server::log_line_formatter());
  logging::root_sink()->add_sink(sink);
  const int line = __LINE__ + 1;
  logging::logger("korvovpn_service::test")->warn("hello {}", 1);
  logging::root_sink()->remove_sink(sink);
  const std::string text = out.str();
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z +warning \\d+ "
                                                "korvovpn_service::test:" + std::to_string(line) + " hello 1\n")))
      << text;
}

class RpcTestMethodEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvo-rpc-env-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/a/b");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(RpcTestMethodEnv, FileInAParentOwnEnvironmentWinsProcessUntouched) {
  std::ofstream(root_ + "/a/.env") << "# test peer\n"
                                      "export TEST_WG_PEER_PUBLIC_KEY=\"peer\"\n"
                                      "TEST_WG_ENDPOINT=192.0.2.1:51820\n"
                                      "OTHER=ignored\n"
                                      "not a line\n"
                                      "TEST_WG_IPV4=10.64.0.2/32\n";
  rpc::TestWireguardOptions options;
  options.working_dir = root_ + "/a/b";
  options.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TEST_WG_ENDPOINT") return "198.51.100.1:1";
    return std::nullopt;
  };
  auto values = rpc::load_test_variables(options);
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"TEST_WG_ENDPOINT", "198.51.100.1:1"},
                                                        {"TEST_WG_PEER_PUBLIC_KEY", "peer"}}));
  EXPECT_EQ(std::getenv("TEST_WG_PEER_PUBLIC_KEY"), nullptr);
  EXPECT_EQ(std::getenv("OTHER"), nullptr);
}

TEST_F(RpcTestMethodEnv, MissingVariablesAreNamedInOrderWithoutATunnel) {
  bool tunnel_made = false;
  rpc::TestWireguardOptions options;
  options.working_dir = root_ + "/a/b";
  options.tunnel_factory = [&](WireGuardConfig) -> std::expected<std::shared_ptr<ManagedTunnel>, KorvoError> {
    tunnel_made = true;
    return std::shared_ptr<ManagedTunnel>();
  };
  auto r = rpc::run_test_wireguard(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TEST_WG_PEER_PUBLIC_KEY must be set in .env file");
  std::ofstream(root_ + "/.env") << "TEST_WG_PEER_PUBLIC_KEY=xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                    "TEST_WG_PRIVATE_KEY=yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                                    "TEST_WG_ENDPOINT=192.0.2.1:51820\nTEST_WG_IPV4=10.64.0.2/32\n";
  r = rpc::run_test_wireguard(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TEST_WG_IPV6 must be set in .env file");
  EXPECT_FALSE(tunnel_made);
}


// A value that is not valid text counts as unset, wherever it comes from; the file can still
// give a variable the environment holds as such.
TEST_F(RpcTestMethodEnv, ValuesThatAreNotTextCountAsUnset) {
  std::ofstream(root_ + "/.env") << "TEST_WG_PEER_PUBLIC_KEY=from-file\n"
                                    "TEST_WG_ENDPOINT=192.0.2.1:\xff\xfe\n"
                                    "TEST_WG_IPV4=10.64.0.2/32\n";
  rpc::TestWireguardOptions options;
  options.working_dir = root_ + "/a/b";
  options.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TEST_WG_PEER_PUBLIC_KEY") return std::string("\xc3\x28");
    return std::nullopt;
  };
  EXPECT_EQ(rpc::load_test_variables(options),
            (std::map<std::string, std::string>{{"TEST_WG_IPV4", "10.64.0.2/32"},
                                                {"TEST_WG_PEER_PUBLIC_KEY", "from-file"}}));
}

// A start that throws (no thread, no descriptors) ends the run with the task's failure after
// the stop, and leaves the daemon standing.
TEST_F(RpcTestMethodEnv, StartThatThrowsIsTheTasksFailure) {
  std::ofstream(root_ + "/.env") << "TEST_WG_PEER_PUBLIC_KEY=xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                    "TEST_WG_PRIVATE_KEY=yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                                    "TEST_WG_ENDPOINT=192.0.2.1:51820\nTEST_WG_IPV4=10.64.0.2/32\n"
                                    "TEST_WG_IPV6=fd00:64::2/128\n";
  struct ThrowingTunnel final : ManagedTunnel {
    std::expected<void, KorvoError> start(const tunnel::InterfaceHook&) override {
      throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
    }
    std::expected<void, KorvoError> stop() override {
      ++stops;
      return {};
    }
    std::atomic<int> stops{0};
  };
  auto tunnel = std::make_shared<ThrowingTunnel>();
  rpc::TestWireguardOptions options;
  options.working_dir = root_ + "/a/b";
  options.first_wait = options.second_wait = 0ms;
  options.tunnel_factory = [&](WireGuardConfig) -> std::expected<std::shared_ptr<ManagedTunnel>, KorvoError> {
    return tunnel;
  };
  auto r = rpc::run_test_wireguard(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tunnel task failed: " + std::make_error_code(std::errc::too_many_files_open).message());
  EXPECT_EQ(tunnel->stops, 1);
}

}  // namespace
}  // namespace korvo::daemon
