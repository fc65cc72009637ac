// The control service end to end inside the test process: run_server on a socket in a private
// folder, a scripted manager, and the generated gRPC client over the real Unix socket.

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "log_capture.h"
#include "rpc_fake_manager.h"
#include "server/run_server.h"
#include "wireguard.grpc.pb.h"
#include "common/test_skip.h"

namespace korvo::daemon {
namespace {

using namespace std::chrono_literals;
// Both keys are fed through good_config; kPriv is later searched for in the captured log and in
// serialized replies to show the private key is never written out.
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// Each test gets its own temporary folder, a server running on a background thread, a FakeManager
// that the server shares with the test, and a generated stub dialling the real Unix socket. SetUp
// only returns once the socket file exists. TearDown fires the shutdown signal and then joins the
// server. Tests script the manager by writing to manager_->state before or between calls, and read
// the calls it recorded afterwards.
class RpcService : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so tmpl then holds the unique folder path; a null
    // return fails SetUp before dir_ is used.
    char tmpl[] = "/tmp/korvo-rpc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The seat file names the test's own effective uid as ACTIVE_UID, and deps.console points at
    // it, so the process running the tests counts as the console user.
    std::ofstream(dir_ + "/seat0") << "ACTIVE_UID=" << ::geteuid() << "\n";
    server::ServerDeps deps;
    deps.env.effective_uid = ::geteuid();
    // Both runtime folders are set to dir_, so the socket ends up at dir_/korvovpn/daemon.sock
    // whether the tests run as root or as an ordinary user.
    deps.env.root_runtime_dir = dir_;
    deps.env.xdg_runtime_dir = dir_;
    // stop fails the running test with the server's message instead of ending the test process.
    deps.env.stop = [](const std::string& m) { FAIL() << m; };
    // The server keeps the same shared FakeManager, so changes a test makes to manager_->state
    // after SetUp are seen by the handlers.
    deps.manager = manager_;
    // testWireguard runs this callback on the server's thread; when test_fails_ is set, its text
    // is what the reply carries after "Test WireGuard failed: ".
    deps.test_run = [this]() -> std::expected<void, std::string> {
      if (test_fails_) return std::unexpected(std::string("TEST_WG_PEER_PUBLIC_KEY must be set in .env file"));
      return {};
    };
    deps.console = {dir_ + "/seat0", "/nonexistent"};
    // TearDown fires this same signal; without it run_server never returns and server_.get() would
    // block forever.
    deps.shutdown = shutdown_;
    socket_ = dir_ + "/korvovpn/daemon.sock";
    // deps is captured by value, so the server thread works on its own copy after SetUp's local
    // goes out of scope.
    server_ = std::async(std::launch::async, [deps] { return server::run_server(deps); });
    // Polls every 10 ms, up to 3000 times (about 30 seconds), until the server has created the
    // socket file.
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket_));
    // The "unix:" prefix makes gRPC dial a Unix domain socket at that path.
    channel_ = grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials());
    stub_ = wireguard::Wireguard::NewStub(channel_);
  }

  void TearDown() override {
    // The signal has to fire before get(), which blocks until run_server returns; an error result
    // fails the test and prints its text.
    shutdown_->fire();
    if (server_.valid()) {
      auto r = server_.get();
      EXPECT_TRUE(r) << r.error();
    }
    // The server must remove its socket file on a clean exit.
    EXPECT_FALSE(std::filesystem::exists(socket_));
    std::filesystem::remove_all(dir_);
  }

  // Raw bytes to a path; returns the status and the reply bytes.
  std::pair<grpc::Status, std::string> raw_call(const std::string& path, const std::string& bytes,
                                                grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
    // A GenericStub sends any method path with any raw bytes, bypassing the generated serializers;
    // this is how unknown paths and malformed frames reach the server.
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    if (compression != GRPC_COMPRESS_NONE) ctx.set_compression_algorithm(compression);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), reply;
    // UnaryCall completes through its callback; the promise turns that into a blocking wait, which
    // also keeps ctx, request and reply alive until the callback has run.
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &reply,
                      [&](grpc::Status s) { done.set_value(s); });
    auto status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    std::string out;
    // The reply bytes are only read when the call succeeded; on any failure out stays empty and
    // only the status matters.
    if (status.ok() && reply.Dump(&slices).ok())
      for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return {status, out};
  }

  // One call carrying several request frames, as a client stream can.
  std::pair<grpc::Status, std::string> raw_frames(const std::string& path, const std::vector<std::string>& frames) {
    // Drives a generic streaming call by hand on a completion queue, so that a single call can
    // carry several request messages, which a unary client never sends.
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    auto call = generic.PrepareCall(&ctx, path, &cq);
    void* tag = nullptr;
    bool ok = false;
    int next = 0;
    // Each step starts exactly one operation with a fresh numbered tag and then blocks in cq.Next
    // until it completes. Because only one operation is ever outstanding, the event that comes
    // back belongs to that operation, and step returns its ok flag.
    auto step = [&](auto&& start) {
      start(reinterpret_cast<void*>(static_cast<intptr_t>(++next)));
      cq.Next(&tag, &ok);
      return ok;
    };
    step([&](void* t) { call->StartCall(t); });
    for (const auto& bytes : frames) {
      grpc::Slice slice(bytes);
      grpc::ByteBuffer buffer(&slice, 1);
      step([&](void* t) { call->Write(buffer, t); });
    }
    step([&](void* t) { call->WritesDone(t); });
    grpc::ByteBuffer reply;
    // got is false when the server sent no message, for example when it failed the call; the reply
    // buffer is then left unread.
    const bool got = step([&](void* t) { call->Read(&reply, t); });
    grpc::Status status;
    step([&](void* t) { call->Finish(&status, t); });
    // A completion queue has to be shut down and drained until Next returns false before it is
    // destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    std::string out;
    std::vector<grpc::Slice> slices;
    if (got && reply.Dump(&slices).ok())
      for (auto& sl : slices) out.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    return {status, out};
  }

  // A configuration that passes every check; the tests below break one field at a time.
  wireguard::WireGuardConfiguration good_config() {
    wireguard::WireGuardConfiguration c;
    c.set_endpoint("vpn.example.com:51820");
    c.add_addresses("10.64.0.2/32");
    c.mutable_keypair()->set_public_key(kPub);
    c.mutable_keypair()->set_private_key(kPriv);
    c.add_dns("198.51.100.53");
    c.mutable_location()->set_name("se-sto-001");
    c.mutable_location()->set_location("Stockholm");
    return c;
  }

  // Collects the log lines written while the test runs; tests search logs_.text() for exact lines.
  testing::LogCapture logs_;
  // Member initializers run before SetUp, so deps receives these shared pointers.
  std::shared_ptr<testing::FakeManager> manager_ = std::make_shared<testing::FakeManager>();
  std::shared_ptr<server::ShutdownSignal> shutdown_ = std::make_shared<server::ShutdownSignal>();
  // Read from the server's thread by the test_run callback each time testWireguard is called.
  bool test_fails_ = false;
  std::string dir_, socket_;
  std::future<std::expected<void, std::string>> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<wireguard::Wireguard::Stub> stub_;
};

wireguard::Toggle toggle(bool on) {
  wireguard::Toggle t;
  t.set_enabled(on);
  return t;
}

// A daemon of an ordinary user keeps its socket under its own runtime folder, in a private
// folder (the same one as its connection marker).
TEST(RpcServerFolder, PrivateUnderAUsersRuntimeFolder) {
  char tmpl[] = "/tmp/korvo-rpc-xdg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  server::ServerDeps deps;
  // A uid other than root sends the server to xdg_runtime_dir; root_runtime_dir is left unset on
  // purpose.
  deps.env.effective_uid = 4242;  // any user but root
  deps.env.xdg_runtime_dir = dir;
  deps.env.stop = [](const std::string& m) { FAIL() << m; };
  deps.manager = std::make_shared<testing::FakeManager>();
  deps.console = {dir + "/seat0", "/nonexistent"};
  deps.shutdown = std::make_shared<server::ShutdownSignal>();
  auto served = std::async(std::launch::async, [deps] { return server::run_server(deps); });
  const std::string socket = dir + "/korvovpn/daemon.sock";
  // No assertion on the socket itself: the folder check below runs either way, and a missing
  // folder fails stat.
  for (int i = 0; i < 3000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  struct stat st {};
  EXPECT_EQ(::stat((dir + "/korvovpn").c_str(), &st), 0);
  // Only the permission bits are compared: owner read, write and execute, and nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Shuts the server down before reading its result, or served.get() would never return.
  deps.shutdown->fire();
  auto r = served.get();
  EXPECT_TRUE(r) << r.error();
  std::filesystem::remove_all(dir);
}

TEST_F(RpcService, ToggleRemoveStatusKillSwitchAutoConnectReplies) {
  // A ClientContext serves one call only, so every RPC in this test gets its own.
  grpc::ClientContext c1, c2, c3, c4, c5, c6, c7, c8;
  wireguard::Response r;
  google::protobuf::Empty empty;

  ASSERT_TRUE(stub_->getStatus(&c1, empty, &r).ok());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.message(), "Disconnected");

  ASSERT_TRUE(stub_->toggleVPN(&c2, toggle(true), &r).ok());
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.message(), "VPN started");

  // Duration 0 is present rather than nullopt, so the reply reads "Connected for 0 seconds" and
  // not plain "Connected".
  manager_->state.duration = 0;
  ASSERT_TRUE(stub_->getStatus(&c3, empty, &r).ok());
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.message(), "Connected for 0 seconds");

  ASSERT_TRUE(stub_->toggleVPN(&c4, toggle(false), &r).ok());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.message(), "VPN stopped");

  ASSERT_TRUE(stub_->setKillSwitch(&c5, toggle(false), &r).ok());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.message(), "Kill switch disabled");

  ASSERT_TRUE(stub_->setAutoConnectOnRestart(&c6, toggle(false), &r).ok());
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.message(), "Auto-connect on restart disabled");

  ASSERT_TRUE(stub_->remove(&c7, empty, &r).ok());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.message(), "Configuration removed");

  // With fail set, toggle_vpn reports this text; the reply has status false and prefixes the text
  // with "Error: ".
  manager_->state.fail = "Invalid WireGuard result: No configuration set";
  ASSERT_TRUE(stub_->toggleVPN(&c8, toggle(true), &r).ok());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.message(), "Error: Invalid WireGuard result: No configuration set");

  // The order pins which manager methods each RPC calls: getStatus asks for the duration even
  // while disconnected, and remove calls is_connected after remove_configuration.
  auto calls = manager_->state.recorded();
  EXPECT_EQ(calls, (std::vector<std::string>{"get_status", "get_connection_duration", "toggle_vpn 1", "get_status",
                                             "get_connection_duration", "toggle_vpn 0", "set_kill_switch 0",
                                             "set_auto_connect_on_restart 0", "remove_configuration",
                                             "is_connected", "toggle_vpn 1"}));
  // The service logs the requested flag for setKillSwitch at info level.
  EXPECT_NE(logs_.text().find("info korvovpn_service::grpc::wireguard_service set_kill_switch gRPC: toggle.enabled=false"),
            std::string::npos);
}

// The message depends on both the connection flag and whether a duration is present; while
// disconnected a stored duration is ignored.
TEST_F(RpcService, StatusMessagesFollowConnectionAndDuration) {
  struct Case {
    bool connected;
    std::optional<std::uint64_t> duration;
    const char* message;
  };
  for (auto [connected, duration, message] :
       {Case{true, 42, "Connected for 42 seconds"}, Case{true, std::nullopt, "Connected"},
        Case{false, 42, "Disconnected"}}) {
    manager_->state.connected = connected;
    manager_->state.duration = duration;
    grpc::ClientContext ctx;
    wireguard::Response r;
    ASSERT_TRUE(stub_->getStatus(&ctx, {}, &r).ok());
    EXPECT_EQ(r.status(), connected);
    EXPECT_EQ(r.message(), message);
  }
}

// Two kinds of refusal are tested: a missing KeyPair or LocationInfo fails the gRPC call with
// INVALID_ARGUMENT, while a field that fails a check gives an OK call whose Response has status
// false. Field-check text nests "Validation error: field: Validation error: code [...]", while a
// second-check failure ("no port", "empty city") has a single "Validation error: " before the
// message.
TEST_F(RpcService, SetConfigurationChecksInOrderBeforeTheLock) {
  struct Case {
    std::string what;
    std::function<void(wireguard::WireGuardConfiguration&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"bad port", [](auto& c) { c.set_endpoint("10.0.0.1:0"); }, grpc::StatusCode::OK,
       R"(Validation error: endpoint: Validation error: invalid_endpoint_port [{"value": String("10.0.0.1:0")}])"},
      {"no keys no location", [](auto& c) { c.clear_keypair(); c.clear_location(); },
       grpc::StatusCode::INVALID_ARGUMENT, "KeyPair is required"},
      {"no location", [](auto& c) { c.clear_location(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "LocationInfo is required"},
      {"no port", [](auto& c) { c.set_endpoint("10.0.0.1"); }, grpc::StatusCode::OK,
       "Validation error: Invalid endpoint: Endpoint must be in format 'host:port'"},
      // The tunnel's builder cannot take it: refused here, before a connected tunnel is stopped.
      {"IPv6 host", [](auto& c) { c.set_endpoint("::1:51820"); }, grpc::StatusCode::OK,
       R"(Validation error: endpoint: Validation error: invalid_endpoint [{"value": String("::1:51820")}])"},
      {"empty city", [](auto& c) { c.mutable_location()->set_location(""); }, grpc::StatusCode::OK,
       "Validation error: Location cannot be empty"},
  };
  for (const auto& tc : cases) {
    auto config = good_config();
    tc.change(config);
    grpc::ClientContext ctx;
    wireguard::Response r;
    auto status = stub_->setConfiguration(&ctx, config, &r);
    EXPECT_EQ(status.error_code(), tc.code) << tc.what;
    if (status.ok()) {
      EXPECT_FALSE(r.status()) << tc.what;
      EXPECT_EQ(r.message(), tc.message) << tc.what;
    } else {
      EXPECT_EQ(status.error_message(), tc.message) << tc.what;
    }
  }
  // None of the refused configurations reached the manager.
  EXPECT_TRUE(manager_->state.recorded().empty());

  grpc::ClientContext ctx;
  wireguard::Response r;
  // An unchanged good configuration then passes every check and is handed to the manager as stored
  // data.
  ASSERT_TRUE(stub_->setConfiguration(&ctx, good_config(), &r).ok());
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.message(), "Configuration set successfully");
  ASSERT_TRUE(manager_->state.config);
  EXPECT_EQ(manager_->state.config->location_name, "se-sto-001");
  EXPECT_EQ(manager_->state.config->location, "Stockholm");
  EXPECT_EQ(manager_->state.config->private_key, kPriv);
  // The private key reaches no log line, the redacted rendering does.
  EXPECT_EQ(logs_.text().find(kPriv), std::string::npos);
  // The logged rendering is the debug form of the configuration, with the private key redacted.
  EXPECT_NE(logs_.text().find("Setting configuration: WireGuardConfiguration { endpoint: \"vpn.example.com:51820\""),
            std::string::npos);
}

// Each request that has field checks, with one field that only they refuse: answered with the
// checks' text, and the manager is neither locked nor called.
TEST_F(RpcService, EachCheckedRequestRefusesAnInvalidFieldBeforeTheManager) {
  // Without a stored configuration, updateConfigurationKeyIP could be refused for lacking one, and
  // the test could not tell which refusal answered.
  manager_->state.config = ConfigurationData{};  // an update would have something to change
  using Call = std::function<grpc::Status(grpc::ClientContext*, wireguard::Response*)>;
  struct Case {
    std::string what;
    Call call;
    std::string message;
  };
  // The length is what the length rule wants, so only the key-decoding rule refuses it and its
  // code is invalid_wireguard_key.
  const std::string undecodable(44, 'A');  // 33 bytes; the second check of a configuration lets it pass
  std::vector<Case> cases = {
      {"setConfiguration",
       [&](auto* ctx, auto* r) {
         auto c = good_config();
         c.mutable_keypair()->set_public_key(undecodable);
         return stub_->setConfiguration(ctx, c, r);
       },
       R"(Validation error: keypair.public_key: Validation error: invalid_wireguard_key [{"value": String(")" +
           undecodable + R"(")}])"},
      {"setOptionalConfiguration",
       [&](auto* ctx, auto* r) {
         wireguard::OptionalConfigurationRequest o;
         o.mutable_config()->set_listen_port(0);
         return stub_->setOptionalConfiguration(ctx, o, r);
       },
       R"(Validation error: listen_port: Validation error: range [{"min": Number(1), "max": Number(65535), "value": Number(0)}])"},
      {"updateConfigurationKeyIP",
       [&](auto* ctx, auto* r) {
         wireguard::UpdateConfigPrivateKeyRequest u;
         u.set_private_key(kPriv);
         u.set_ipv4("10.64.0.3/32");
         // ipv6 is given an IPv4 CIDR, so only the ipv6 field fails its check.
         u.set_ipv6("10.64.0.4/32");
         return stub_->updateConfigurationKeyIP(ctx, u, r);
       },
       R"(Validation error: ipv6: Validation error: invalid_ipv6_address [{"value": String("10.64.0.4/32")}])"},
  };
  for (const auto& tc : cases) {
    // Snapshot of the recorded calls, compared after the case to show it added none.
    const auto calls = manager_->state.recorded();
    grpc::ClientContext ctx;
    wireguard::Response r;
    auto status = tc.call(&ctx, &r);
    ASSERT_TRUE(status.ok()) << tc.what << ": " << status.error_message();
    EXPECT_FALSE(r.status()) << tc.what;
    EXPECT_EQ(r.message(), tc.message) << tc.what;
    EXPECT_EQ(manager_->state.recorded(), calls) << tc.what << " reached the manager";
  }
  // lock_waiters is read while holding state.data; the test expects it to be zero.
  std::lock_guard g(manager_->state.data);
  EXPECT_EQ(manager_->state.lock_waiters, 0) << "the manager was locked";
}

// One toggle is parked inside the manager while a setConfiguration that fails its field checks is
// sent; that call must be answered within its 5 second deadline, showing the checks run without
// waiting for the lock.
TEST_F(RpcService, FailedChecksAnswerWhileAnotherCallHoldsTheLock) {
  std::promise<void> entered, release;
  // entered tells the test the toggle is inside the manager; the shared release_future keeps it
  // there until release.set_value().
  auto release_future = release.get_future().share();
  manager_->state.during_toggle = [&] {
    entered.set_value();
    release_future.wait();
  };
  auto slow = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    wireguard::Response r;
    return stub_->toggleVPN(&ctx, toggle(true), &r).ok();
  });
  // Waiting here ensures the toggle already holds the manager before the second call is sent;
  // otherwise the test could pass by ordering alone.
  entered.get_future().wait();
  auto config = good_config();
  config.mutable_keypair()->set_private_key("");
  grpc::ClientContext ctx;
  // The deadline turns a handler stuck behind the lock into a failed call rather than a hung test.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  wireguard::Response r;
  ASSERT_TRUE(stub_->setConfiguration(&ctx, config, &r).ok());
  // An empty private key fails two rules, and both show the value as [REDACTED].
  EXPECT_EQ(r.message(),
            R"(Validation error: keypair.private_key: Validation error: length [{"min": Number(1), "value": String("[REDACTED]")}], )"
            R"(Validation error: wireguard_key_empty [{"value": String("[REDACTED]")}])");
  // The toggle has to be released before slow.get(), or the test would wait on itself forever.
  release.set_value();
  EXPECT_TRUE(slow.get());
}

TEST_F(RpcService, OptionalConfigurationConvertsAndDefaults) {
  {
    grpc::ClientContext ctx;
    wireguard::Response r;
    // A request without its config field fails the call itself with INVALID_ARGUMENT.
    auto status = stub_->setOptionalConfiguration(&ctx, wireguard::OptionalConfigurationRequest{}, &r);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "OptionalConfiguration is required");
  }
  wireguard::OptionalConfigurationRequest request;
  request.mutable_config()->set_mtu(1280);
  request.mutable_config()->add_dns("2001:db8::53");
  {
    grpc::ClientContext ctx;
    wireguard::Response r;
    ASSERT_TRUE(stub_->setOptionalConfiguration(&ctx, request, &r).ok());
    EXPECT_TRUE(r.status());
    EXPECT_EQ(r.message(), "Optional configuration set successfully");
  }
  // Only mtu and one DNS entry were sent: persistent_keepalive comes back as 25, both ports stay
  // absent and allow_lan stays false.
  const auto& stored = manager_->state.optional;
  EXPECT_EQ(stored.mtu, std::optional<std::uint16_t>(1280));
  EXPECT_EQ(stored.persistent_keepalive, std::optional<std::uint32_t>(25));
  EXPECT_EQ(stored.listen_port, std::nullopt);
  EXPECT_EQ(stored.endpoint_port, std::nullopt);
  EXPECT_FALSE(stored.allow_lan);
  EXPECT_NE(logs_.text().find("Setting optional configuration: dns_count=1, mtu=Some(1280), endpoint_port=None"),
            std::string::npos);

  // 100 is below the 576 minimum, so the same request is now refused with status false.
  request.mutable_config()->set_mtu(100);
  grpc::ClientContext ctx;
  wireguard::Response r;
  ASSERT_TRUE(stub_->setOptionalConfiguration(&ctx, request, &r).ok());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.message(),
            R"(Validation error: mtu: Validation error: range [{"min": Number(576), "max": Number(1500), "value": Number(100)}])");
}

TEST_F(RpcService, GetConfigurationAbsentThenPresentWithTheOptionalSettings) {
  {
    grpc::ClientContext ctx;
    wireguard::WireGuardConfigurationResponse r;
    // With nothing stored the reply has no config, and get_configuration is the only manager call.
    ASSERT_TRUE(stub_->getConfiguration(&ctx, {}, &r).ok());
    EXPECT_FALSE(r.has_config());
    EXPECT_EQ(manager_->state.recorded(), std::vector<std::string>{"get_configuration"});
  }
  ConfigurationData stored;
  stored.public_key = kPub;
  stored.private_key = kPriv;
  manager_->state.config = stored;
  // Clearing listen_port makes the reply omit it; has_listen_port tells an absent port apart from
  // a zero one.
  manager_->state.optional.listen_port.reset();
  manager_->state.optional.allow_lan = true;
  grpc::ClientContext ctx;
  wireguard::WireGuardConfigurationResponse r;
  ASSERT_TRUE(stub_->getConfiguration(&ctx, {}, &r).ok());
  ASSERT_TRUE(r.has_config());
  EXPECT_EQ(r.config().public_key(), kPub);
  EXPECT_FALSE(r.config().has_listen_port());
  // mtu 1420, endpoint_port 51820 and persistent_keepalive 25 are reported though the test never
  // set them.
  EXPECT_EQ(r.config().mtu(), 1420);
  EXPECT_EQ(r.config().endpoint_port(), 51820);
  EXPECT_EQ(r.config().persistent_keepalive(), 25);
  EXPECT_TRUE(r.config().allow_lan());
  // The stored private key does not appear anywhere in the reply's bytes.
  EXPECT_EQ(r.SerializeAsString().find(kPriv), std::string::npos);
}

TEST_F(RpcService, UpdateKeyAndInitialStateAndTestMethod) {
  wireguard::UpdateConfigPrivateKeyRequest u;
  u.set_private_key(kPriv);
  u.set_ipv4("10.64.0.3/32");
  u.set_ipv6("fd00:64::3/128");
  {
    grpc::ClientContext ctx;
    wireguard::Response r;
    ASSERT_TRUE(stub_->updateConfigurationKeyIP(&ctx, u, &r).ok());
    EXPECT_FALSE(r.status());
    // With no stored configuration the manager refuses the update, and the reply prefixes its text
    // with "Error: ".
    EXPECT_EQ(r.message(), "Error: Invalid WireGuard result: No configuration to update");
  }
  // Once any configuration is stored, the identical request succeeds.
  manager_->state.config = ConfigurationData{};
  {
    grpc::ClientContext ctx;
    wireguard::Response r;
    ASSERT_TRUE(stub_->updateConfigurationKeyIP(&ctx, u, &r).ok());
    EXPECT_TRUE(r.status());
    EXPECT_EQ(r.message(), "Configuration updated successfully");
  }
  EXPECT_NE(logs_.text().find("Updating configuration key and IP: ipv4: 10.64.0.3/32, ipv6: fd00:64::3/128"),
            std::string::npos);
  // The update's private key reaches no log line, only the two addresses do.
  EXPECT_EQ(logs_.text().find(kPriv), std::string::npos);

  manager_->state.state.kill_switch_enabled = true;  // the stored flag is not what is reported
  // actual_killswitch is what the reply reports, so kill_switch is false despite the stored flag.
  manager_->state.actual_killswitch = false;
  {
    grpc::ClientContext ctx;
    wireguard::WireGuardInitialState s;
    ASSERT_TRUE(stub_->getInitialState(&ctx, {}, &s).ok());
    EXPECT_FALSE(s.kill_switch());
    EXPECT_TRUE(s.has_auto_restart());
    // Comparing the exact serialized bytes pins which fields are written, including auto_restart
    // being present while false.
    EXPECT_EQ(s.SerializeAsString(), std::string("\x10\x00", 2));
  }
  EXPECT_NE(logs_.text().find("get_initial_state returning: kill_switch=false (actual PF firewall status), "
                              "auto_restart=Some(false)"),
            std::string::npos);

  // Both branches of test_run are covered; test_fails_ is read on the server's thread during the
  // call.
  for (bool fails : {false, true}) {
    test_fails_ = fails;
    grpc::ClientContext ctx;
    wireguard::Response r;
    ASSERT_TRUE(stub_->testWireguard(&ctx, {}, &r).ok());
    EXPECT_EQ(r.status(), !fails);
    EXPECT_EQ(r.message(), fails ? "Test WireGuard failed: TEST_WG_PEER_PUBLIC_KEY must be set in .env file"
                                 : "Test WireGuard completed successfully");
  }
}

TEST_F(RpcService, RoutingLogsEveryPathAndRefusesUnknownOnes) {
  struct Case {
    std::string path;
    std::string logged;
  };
  for (const auto& [path, logged] : {Case{"/wireguard.Wireguard/getstatus", "getstatus"},
                                     Case{"/other.Service/Method", "Method"},
                                     Case{"/wireguard.Wireguard/getStatus/", ""},
                                     Case{"/wireguard.Wireguard/get\x01Status", "get\\u{1}Status"}}) {
    // An empty body is sent; routing refuses the call before any decoding.
    auto [status, body] = raw_call(path, "");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(status.error_message(), "") << path;
    EXPECT_NE(logs_.text().find("info korvovpn_service::grpc::middleware Received gRPC command: " + logged + "\n"),
              std::string::npos)
        << path;
  }
  // No unknown path reached the manager.
  EXPECT_TRUE(manager_->state.recorded().empty());
}

// Raw bytes go straight to the server's decoder; a decode failure comes back as INTERNAL carrying
// the decoder's own text.
TEST_F(RpcService, MalformedRequestsGetTheirDecodeErrors) {
  struct Case {
    std::string path, bytes;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"/wireguard.Wireguard/toggleVPN", std::string("\x00", 1), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid tag value: 0"},
      {"/wireguard.Wireguard/toggleVPN", "\x0a\x00", grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: Toggle.enabled: invalid wire type: LengthDelimited (expected Varint)"},
      {"/wireguard.Wireguard/setConfiguration", "\x1a\x04\x12\x02\xc3\x28", grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: KeyPair.private_key: WireGuardConfiguration.keypair: invalid string "
       "value: data is not UTF-8 encoded"},
      // Unknown fields of an empty request are skipped.
      {"/wireguard.Wireguard/getStatus", "\x08\x01", grpc::StatusCode::OK, ""},
  };
  for (const auto& tc : cases) {
    auto [status, body] = raw_call(tc.path, tc.bytes);
    // The expected message is streamed on failure so the failing case can be identified.
    EXPECT_EQ(status.error_code(), tc.code) << tc.message;
    EXPECT_EQ(status.error_message(), tc.message);
  }
  // A zero-length frame is a Toggle {enabled false}.
  auto [status, body] = raw_call("/wireguard.Wireguard/toggleVPN", "");
  ASSERT_TRUE(status.ok());
  wireguard::Response r;
  ASSERT_TRUE(r.ParseFromString(body));
  EXPECT_EQ(r.message(), "VPN stopped");
}

// Every frame of the client's stream is read: the first is the request, a later bad one fails
// the call before the handler runs.
TEST_F(RpcService, LaterFramesAreReadAndChecked) {
  // The first frame decodes, the second does not; the whole call fails and the toggle handler
  // never runs.
  auto [bad, body] = raw_frames("/wireguard.Wireguard/toggleVPN", {toggle(true).SerializeAsString(), "\x0a\x00"});
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(),
            "failed to decode Protobuf message: Toggle.enabled: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_TRUE(manager_->state.recorded().empty()) << "the handler ran";

  // With two valid frames the reply follows the first ("VPN started") and only one toggle_vpn 1 is
  // recorded: the later frame is read and decoded but not handled.
  auto [good, reply] = raw_frames("/wireguard.Wireguard/toggleVPN",
                                  {toggle(true).SerializeAsString(), toggle(false).SerializeAsString()});
  ASSERT_TRUE(good.ok()) << good.error_message();
  wireguard::Response r;
  ASSERT_TRUE(r.ParseFromString(reply));
  EXPECT_EQ(r.message(), "VPN started");
  EXPECT_EQ(manager_->state.recorded(), std::vector<std::string>{"toggle_vpn 1"});
}

TEST_F(RpcService, RequestSizeLimitAndCompression) {
  // An empty request carrying one unknown length-delimited field of `payload` bytes.
  auto padded = [](std::size_t total) {
    std::string header = "\x7a";  // field 15, length-delimited
    std::uint32_t n = total - 1 - 4;  // a four-byte length varint
    for (int i = 0; i < 3; ++i, n >>= 7) header += static_cast<char>((n & 0x7f) | 0x80);
    header += static_cast<char>(n);
    return header + std::string(total - header.size(), 'x');
  };
  // A request of exactly 4194304 bytes (4 MiB) is accepted.
  auto [at_limit, body] = raw_call("/wireguard.Wireguard/getStatus", padded(4194304));
  EXPECT_TRUE(at_limit.ok()) << at_limit.error_message();
  // One byte more is refused with OUT_OF_RANGE before any handler runs, so the recorded calls are
  // only those of the getStatus above.
  auto [over, body2] = raw_call("/wireguard.Wireguard/setConfiguration", padded(4194305));
  EXPECT_EQ(over.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_TRUE(manager_->state.recorded() == std::vector<std::string>({"get_status", "get_connection_duration"}));

  // A gzip-compressed request is refused with UNIMPLEMENTED.
  auto [compressed, body3] = raw_call("/wireguard.Wireguard/getStatus", "", GRPC_COMPRESS_GZIP);
  EXPECT_EQ(compressed.error_code(), grpc::StatusCode::UNIMPLEMENTED) << compressed.error_message();
}

// The desktop app pings every 5 seconds; a call that holds its connection for 25 seconds must
// not be cut off for those pings.
TEST_F(RpcService, LongCallSurvivesClientKeepAlive) {
  // These arguments make the client ping every 5 seconds even with no call in flight; a limit of 0
  // pings without data lets it keep pinging while the handler is silent.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = grpc::CreateCustomChannel("unix:" + socket_, grpc::InsecureChannelCredentials(), args);
  auto stub = wireguard::Wireguard::NewStub(channel);
  // The handler sleeps 25 seconds, so several pings arrive during the call and the test takes at
  // least that long.
  manager_->state.during_toggle = [] { std::this_thread::sleep_for(25s); };
  grpc::ClientContext ctx;
  wireguard::Response r;
  auto status = stub->toggleVPN(&ctx, toggle(true), &r);
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(r.message(), "VPN started");
}

// A shutdown whose stop was abandoned still holds the manager's lock; a call waiting for it is
// cancelled so that the server, and the daemon, end.
TEST_F(RpcService, AbandonedShutdownStopDoesNotKeepTheServerWaiting) {
  // Connected, so graceful_shutdown has a tunnel to stop, and the stop blocks until release is
  // set.
  manager_->state.connected = true;
  std::promise<void> release;
  manager_->state.during_shutdown_stop = [held = release.get_future().share()] { held.wait(); };
  // The stop blocks, so graceful_shutdown gives up waiting and reports it as abandoned;
  // outcome.stop is the still-running stop's result, checked at the end.
  auto outcome = server::graceful_shutdown(*manager_, {1000ms, 50ms});
  ASSERT_TRUE(outcome.stop_abandoned);

  grpc::ClientContext ctx;
  wireguard::Response r;
  auto call = std::async(std::launch::async, [&] { return stub_->getStatus(&ctx, {}, &r); });
  // Waits until the getStatus handler is queued for the manager's lock, then fires the signal with
  // stop_abandoned so the server does not wait for that handler.
  manager_->state.wait_for_lock_waiters(1);
  shutdown_->fire(outcome.stop_abandoned);
  // The wait is bounded, and release is set before asserting, so a failure cannot leave the stop
  // and the call blocked forever.
  const bool ended = server_.wait_for(60s) == std::future_status::ready;
  release.set_value();  // whatever happened, let the stop and the waiting call go
  ASSERT_TRUE(ended) << "the server kept waiting for a call behind the abandoned stop";
  auto served = server_.get();
  EXPECT_TRUE(served) << served.error();
  // Cancelled, or cut off with the connection: either way not answered.
  const auto code = call.get().error_code();
  EXPECT_TRUE(code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE) << code;
  // The abandoned stop still completes, and reports success, once it is released.
  ASSERT_TRUE(outcome.stop.get());
  // The call's handler gets the lock once the stop has ended; its reply goes nowhere.
  manager_->state.wait_for_call("get_status");
}

// Only root and the console user are served; anybody else is closed unread.
TEST_F(RpcService, PeerOfAnotherUserIsClosedUnread) {
  // Switching to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) KORVO_SKIP_TEST("needs root to connect as another user");
  // Lets the child, running as another user, pass through dir_ to reach the socket.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes 10 and 11 mark a setup failure in the child and 12 an answered peer, matching the
    // message in the parent's check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and the copy leaves the last byte alone, so sun_path stays null-terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // The HTTP/2 preface; an admitted peer would get the server's SETTINGS back.
    const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The server may already have closed us: no SIGPIPE, and a broken pipe counts as closed.
    if (::send(fd, preface, sizeof preface - 1, MSG_NOSIGNAL) < 0 &&
        (errno == EPIPE || errno == ECONNRESET)) {
      ::_exit(0);
    }
    // With a 5 second receive timeout, a server that neither answers nor closes makes read fail
    // with a timeout error, which also ends in exit code 12.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    // Any bytes received mean the server answered this peer.
    auto n = ::read(fd, buf, sizeof buf);
    // Closed: end of stream, or a reset when the server closed with our bytes unread.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: setup, 12: the peer was answered";
  // Root is still served.
  grpc::ClientContext ctx;
  wireguard::Response r;
  // The fixture's own connection, from the test process, is still answered after the other user
  // was turned away.
  EXPECT_TRUE(stub_->getStatus(&ctx, {}, &r).ok());
}

}  // namespace
}  // namespace korvo::daemon
