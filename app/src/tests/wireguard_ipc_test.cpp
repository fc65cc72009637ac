// The daemon client's frame against an in-process stand-in of the control service: what each
// kind of failure looks like, the log lines, the event, the connection per command.

#include "desktop/wireguard_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/control_json.h"
#include "desktop/log.h"
#include "support/daemon_proxy.h"
#include "support/fake_daemon.h"
#include "support/log_records.h"
#include "support/raw_daemon.h"

namespace korvo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;
using testing::LogRecords;
constexpr auto kTarget = log::kTargetWireguard;

class WireguardIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvo-ipc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  AppState state_for(const fs::path& socket) const {
    auto endpoint = open_ipc_connection(socket.string());
    EXPECT_TRUE(endpoint);
    return AppState{*endpoint};
  }
  std::string sock(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  LogRecords records_;
};

// Every command once, rendered as "resolve: JSON" or "reject: JSON".
struct Command {
  std::string name;
  std::function<std::string(const AppState&, const EmitFn&)> run;
};

template <typename T, typename E>
std::string render(const std::expected<T, E>& r) {
  if constexpr (std::is_same_v<E, std::string>) {
    return r ? "resolve: " + control_json::to_json(*r).dump() : "reject: " + shell::Json(r.error()).dump();
  } else {
    return r ? "resolve: " + control_json::to_json(*r).dump() : "reject: " + control_json::to_json(r.error()).dump();
  }
}

std::vector<Command> all_commands() {
  wireguard::WireGuardConfiguration config;
  config.set_endpoint("vpn.example:51820");
  config.mutable_keypair()->set_private_key("PRIVATE-SECRET");
  wireguard::Toggle on;
  on.set_enabled(true);
  wireguard::OptionalConfiguration optional;
  optional.set_mtu(1420);
  wireguard::UpdateConfigPrivateKeyRequest update;
  update.set_private_key("PRIVATE-SECRET");
  return {
      {"set_wireguard_configuration", [=](auto& s, auto& e) { return render(set_wireguard_configuration(config, s, e)); }},
      {"set_wireguard_status", [=](auto& s, auto& e) { return render(set_wireguard_status(on, s, e)); }},
      {"get_wireguard_status", [=](auto& s, auto& e) { return render(get_wireguard_status(s, e)); }},
      {"get_wireguard_configuration", [=](auto& s, auto&) { return render(get_wireguard_configuration(s)); }},
      {"set_wireguard_optional", [=](auto& s, auto&) { return render(set_wireguard_optional(optional, s)); }},
      {"update_wireguard_configuration", [=](auto& s, auto&) { return render(update_wireguard_configuration(update, s)); }},
      {"set_kill_switch", [=](auto& s, auto&) { return render(set_kill_switch(false, s)); }},
      {"set_auto_connect_startup", [=](auto& s, auto&) { return render(set_auto_connect_startup(true, s)); }},
      {"get_initial_state", [=](auto& s, auto&) { return render(get_initial_state(s)); }},
      {"remove_all_config", [=](auto& s, auto&) { return render(remove_all_config(s)); }},
  };
}

std::string call_line(const std::string& name) {
  if (name == "set_wireguard_status") return "TRACE set_wireguard_status: called with enabled=true";
  if (name == "set_kill_switch") return "TRACE set_kill_switch: called with status=false";
  if (name == "set_auto_connect_startup") return "TRACE set_auto_connect_startup: called with status=true";
  return "TRACE " + name + ": called";
}

TEST_F(WireguardIpcTest, NoDaemonIsATransportErrorForEveryCommand) {
  // No socket file at all, and a socket file nobody listens on.
  const std::string stale = sock("stale.sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const std::string& path : {sock("missing.sock"), stale}) {
    const AppState state = state_for(path);
    for (const auto& command : all_commands()) {
      records_.clear();
      int events = 0;
      const EmitFn emit = [&](const std::string&, const shell::Json&) -> std::expected<void, std::string> {
        ++events;
        return {};
      };
      const std::string expected = command.name == "get_initial_state"
                                       ? R"(reject: "transport error")"
                                       : R"(reject: {"status":false,"message":"transport error"})";
      EXPECT_EQ(command.run(state, emit), expected) << command.name;
      EXPECT_EQ(events, 0) << command.name;
      EXPECT_EQ(records_.lines(kTarget),
                (std::vector<std::string>{call_line(command.name),
                                          "TRACE get_client: attempting to connect to wireguard service",
                                          "ERROR get_client: error connecting to wireguard service: transport error"}))
          << command.name;
    }
  }
}

TEST_F(WireguardIpcTest, DaemonThatClosesOrNeverSpeaksIsATransportError) {
  // Accepts and closes at once (as the daemon does with a peer it does not admit), or accepts
  // and stays silent: the HTTP/2 start fails either way, within the connect time limit.
  for (bool silent : {false, true}) {
    const std::string path = sock(silent ? "silent.sock" : "closing.sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::vector<int> kept;
    std::thread server([&] {
      for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        if (silent) {
          kept.push_back(c);
        } else {
          ::close(c);
        }
      }
    });
    AppState state = state_for(path);
    state.endpoint.connect_timeout = std::chrono::milliseconds(1500);
    EXPECT_EQ(render(get_wireguard_status(state, {})), R"(reject: {"status":false,"message":"transport error"})");
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    server.join();
    for (int c : kept) ::close(c);
  }
}

TEST_F(WireguardIpcTest, RepliesFailuresAndTheirLogLines) {
  // The stand-in answers from a script: a status per method.
  std::map<std::string, grpc::Status> failures;
  FakeDaemon daemon(sock("d.sock"), [&](const std::string& method, const google::protobuf::Message&,
                                        google::protobuf::Message* reply) {
    if (auto it = failures.find(method); it != failures.end()) return it->second;
    if (auto* r = dynamic_cast<wireguard::Response*>(reply)) {
      r->set_status(method == "getStatus");
      if (method != "remove") r->set_message(method + " answered");
    }
    return grpc::Status::OK;
  });
  ASSERT_TRUE(daemon.running());
  const AppState state = state_for(sock("d.sock"));
  std::vector<std::string> events;
  const EmitFn emit = [&](const std::string& event, const shell::Json& payload) -> std::expected<void, std::string> {
    events.push_back(event + " " + payload.dump());
    return {};
  };

  // Replies, status false included, resolve; an absent message is null.
  EXPECT_EQ(render(get_wireguard_status(state, emit)), R"(resolve: {"status":true,"message":"getStatus answered"})");
  EXPECT_EQ(render(set_kill_switch(false, state)), R"(resolve: {"status":false,"message":"setKillSwitch answered"})");
  EXPECT_EQ(render(remove_all_config(state)), R"(resolve: {"status":false,"message":null})");
  EXPECT_EQ(render(get_initial_state(state)), R"(resolve: {"kill_switch":false,"auto_restart":null})");
  EXPECT_EQ(render(get_wireguard_configuration(state)), R"(resolve: {"config":null})");
  EXPECT_EQ(events, (std::vector<std::string>{R"(wireguard-info {"status":true})"}));
  EXPECT_EQ(records_.lines(kTarget)[0], "TRACE get_wireguard_status: called");
  EXPECT_EQ(records_.lines(kTarget).back(), "INFO get_wireguard_configuration: completed successfully");

  // gRPC failures reject with the status's message alone; nothing is emitted.
  failures["getStatus"] = grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon going away");
  failures["getInitialState"] = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  failures["setConfiguration"] = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "KeyPair is \"required\"", "\x01\x02");
  failures["setKillSwitch"] = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  events.clear();
  records_.clear();
  EXPECT_EQ(render(get_wireguard_status(state, emit)), R"(reject: {"status":false,"message":"daemon going away"})");
  EXPECT_EQ(render(get_initial_state(state)), R"(reject: "")");
  wireguard::WireGuardConfiguration config;
  config.set_endpoint("e");
  EXPECT_EQ(render(set_wireguard_configuration(config, state, emit)),
            R"(reject: {"status":false,"message":"KeyPair is \"required\""})");
  EXPECT_EQ(render(set_kill_switch(true, state)), R"(reject: {"status":false,"message":"boom"})");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(records_.lines(kTarget),
            (std::vector<std::string>{
                "TRACE get_wireguard_status: called",
                "TRACE get_client: attempting to connect to wireguard service",
                "DEBUG get_client: successfully connected to wireguard service",
                "DEBUG get_wireguard_status: requesting status",
                "ERROR get_wireguard_status: error retrieving status: daemon going away",
                "TRACE get_initial_state: called",
                "TRACE get_client: attempting to connect to wireguard service",
                "DEBUG get_client: successfully connected to wireguard service",
                "DEBUG get_initial_state: requesting initial state",
                "ERROR get_initial_state: error retrieving initial state: ",
                "TRACE set_wireguard_configuration: called",
                "TRACE get_client: attempting to connect to wireguard service",
                "DEBUG get_client: successfully connected to wireguard service",
                "DEBUG set_wireguard_configuration: client connected, sending configuration request",
                "ERROR set_wireguard_configuration: error setting configuration: status: INVALID_ARGUMENT, "
                "message: \"KeyPair is \\\"required\\\"\", details: [1, 2], "
                "metadata: {\"grpc-status-details-bin\": \"\\u{1}\\u{2}\"}",
                "TRACE set_kill_switch: called with status=true",
                "TRACE get_client: attempting to connect to wireguard service",
                "DEBUG get_client: successfully connected to wireguard service",
                "DEBUG set_kill_switch: setting kill switch to true",
                "ERROR set_kill_switch: error setting kill switch: boom",
            }));
}

TEST_F(WireguardIpcTest, AReplyThatDoesNotDecodeFailsTheCall) {
  // A message that is not UTF-8 is refused by the client's decoder.
  FakeDaemon daemon(sock("d.sock"), [](const std::string&, const google::protobuf::Message&,
                                       google::protobuf::Message* reply) {
    if (auto* r = dynamic_cast<wireguard::Response*>(reply)) {
      r->set_status(true);
      r->set_message("\xff\xfe");
    }
    return grpc::Status::OK;
  });
  const AppState state = state_for(sock("d.sock"));
  int events = 0;
  const EmitFn emit = [&](const std::string&, const shell::Json&) -> std::expected<void, std::string> {
    ++events;
    return {};
  };
  const std::string result = render(get_wireguard_status(state, emit));
  EXPECT_TRUE(result.starts_with(R"(reject: {"status":false,"message":")")) << result;
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(records_.lines(kTarget).back().starts_with("ERROR get_wireguard_status: error retrieving status: "));
}

TEST_F(WireguardIpcTest, RepliesAreDecodedStrictlyByTheirSchema) {
  // Raw reply bytes, or no reply message at all, each for one command.
  struct Case {
    std::optional<std::string> reply;
    std::string command;
    std::string expected;
  };
  using namespace std::string_literals;
  const std::string bad = "failed to decode Protobuf message: ";
  const std::vector<Case> cases = {
      {"\x08\x01"s, "get_wireguard_status", R"j(resolve: {"status":true,"message":null})j"},
      {"\x08\x02\x12\x00"s, "get_wireguard_status", R"j(resolve: {"status":true,"message":""})j"},
      {""s, "get_wireguard_status", R"j(resolve: {"status":false,"message":null})j"},
      // Other field numbers are skipped, whatever their wire type.
      {"\x1a\x01Z\x25\x01\x02\x03\x04\x08\x01"s, "get_wireguard_status", R"j(resolve: {"status":true,"message":null})j"},
      // A known field number with the wrong wire type is no unknown field.
      {"\x0a\x01\x41"s, "get_wireguard_status",
       R"j(reject: {"status":false,"message":")j" + bad + R"j(Response.status: invalid wire type: LengthDelimited (expected Varint)"})j"},
      {"\x10\x01"s, "set_wireguard_status",
       R"j(reject: {"status":false,"message":")j" + bad + R"j(Response.message: invalid wire type: Varint (expected LengthDelimited)"})j"},
      {"\x0d\x01\x00\x00\x00"s, "set_wireguard_configuration",
       R"j(reject: {"status":false,"message":")j" + bad + R"j(Response.status: invalid wire type: ThirtyTwoBit (expected Varint)"})j"},
      {"\x12\x02\xff\xfe"s, "set_kill_switch",
       R"j(reject: {"status":false,"message":")j" + bad + R"j(Response.message: invalid string value: data is not UTF-8 encoded"})j"},
      {"\x12\x05\x41"s, "remove_all_config", R"j(reject: {"status":false,"message":")j" + bad + R"j(Response.message: buffer underflow"})j"},
      {"\x0a\x00"s, "get_initial_state", R"j(reject: ")j" + bad + R"j(WireGuardInitialState.kill_switch: invalid wire type: LengthDelimited (expected Varint)")j"},
      {"\x10\x00"s, "get_initial_state", R"j(resolve: {"kill_switch":false,"auto_restart":false})j"},
      {"\x08\x01"s, "get_wireguard_configuration",
       R"j(reject: {"status":false,"message":")j" + bad + R"j(WireGuardConfigurationResponse.config: invalid wire type: Varint (expected LengthDelimited)"})j"},
      {"\x0a\x02\x08\x01"s, "get_wireguard_configuration",
       R"j(reject: {"status":false,"message":")j" + bad +
           R"j(GetWireGuardConfigurationResponse.public_key: WireGuardConfigurationResponse.config: invalid wire type: Varint (expected LengthDelimited)"})j"},
      {"\x0a\x04\x38\x01\x28\x07"s, "get_wireguard_configuration",
       R"j(resolve: {"config":{"public_key":"","dns":[],"listen_port":null,"persistent_keepalive":null,"mtu":7,"endpoint_port":null,"allow_lan":true}})j"},
      // The call ends OK without a reply message.
      {std::nullopt, "get_wireguard_status", R"j(reject: {"status":false,"message":"Missing response message."})j"},
      {std::nullopt, "get_initial_state", R"j(reject: "Missing response message.")j"},
  };
  std::optional<std::string> reply;
  testing::RawDaemon daemon(sock("raw.sock"), [&](const std::string&) { return testing::RawDaemon::Answer{reply}; });
  ASSERT_TRUE(daemon.running());
  const AppState state = state_for(sock("raw.sock"));
  std::map<std::string, Command> commands;
  for (auto& c : all_commands()) commands.emplace(c.name, c);
  for (const auto& c : cases) {
    reply = c.reply;
    int events = 0;
    const EmitFn emit = [&](const std::string&, const shell::Json&) -> std::expected<void, std::string> {
      ++events;
      return {};
    };
    records_.clear();
    const std::string result = commands.at(c.command).run(state, emit);
    EXPECT_EQ(result, c.expected) << c.command;
    // Only a decoded reply of the three emitting commands reaches the event.
    const bool emits = c.command == "get_wireguard_status" || c.command == "set_wireguard_status" ||
                       c.command == "set_wireguard_configuration";
    EXPECT_EQ(events, emits && result.starts_with("resolve") ? 1 : 0) << c.command;
    if (result.starts_with("reject")) {
      EXPECT_TRUE(records_.lines(kTarget).back().starts_with("ERROR " + c.command + ": error ")) << c.command;
    }
  }
}

TEST_F(WireguardIpcTest, RequestsAsSentAndTheEventBeforeTheResult) {
  FakeDaemon daemon(sock("d.sock"), [](const std::string&, const google::protobuf::Message&,
                                       google::protobuf::Message* reply) {
    if (auto* r = dynamic_cast<wireguard::Response*>(reply)) r->set_status(false);
    return grpc::Status::OK;
  });
  const AppState state = state_for(sock("d.sock"));
  std::vector<std::string> order;
  const EmitFn emit = [&](const std::string& event, const shell::Json& payload) -> std::expected<void, std::string> {
    order.push_back(event + " " + payload.dump());
    return {};
  };
  wireguard::Toggle off;
  auto reply = set_wireguard_status(off, state, emit);
  order.push_back("returned");
  ASSERT_TRUE(reply);
  EXPECT_EQ(order, (std::vector<std::string>{R"(wireguard-info {"status":false})", "returned"}));
  EXPECT_EQ(set_kill_switch(false, state).has_value(), true);
  EXPECT_EQ(set_auto_connect_startup(true, state).has_value(), true);
  wireguard::OptionalConfiguration optional;
  optional.add_dns("10.0.0.1");
  EXPECT_TRUE(set_wireguard_optional(optional, state));

  const auto calls = daemon.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "toggleVPN");
  EXPECT_EQ(calls[0].request_bytes, "");  // a false toggle is the empty message
  EXPECT_EQ(calls[1].request_bytes, "");
  EXPECT_EQ(calls[2].method, "setAutoConnectOnRestart");
  EXPECT_EQ(calls[2].request_bytes, std::string("\x08\x01", 2));
  // The optional settings travel inside the request's config field.
  EXPECT_EQ(calls[3].request_bytes, std::string("\x0a\x0a\x0a\x08" "10.0.0.1", 12));

  // A failed emission is logged; the command's result is unaffected.
  records_.clear();
  const EmitFn failing = [](const std::string&, const shell::Json&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no listeners"));
  };
  EXPECT_TRUE(get_wireguard_status(state, failing));
  EXPECT_EQ(records_.lines(log::kTargetAppEmit), (std::vector<std::string>{"ERROR Emit Wireguard no listeners"}));
}

TEST_F(WireguardIpcTest, OneConnectionPerCommandClosedWhenItEnds) {
  FakeDaemon daemon(sock("d.sock"));
  testing::DaemonProxy proxy(sock("p.sock"), sock("d.sock"));
  ASSERT_TRUE(proxy.listening());
  const AppState state = state_for(proxy.path());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(get_initial_state(state));
    EXPECT_EQ(proxy.accepted(), i);
    EXPECT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 0; })) << "connection left open";
  }
  // Two commands at once: two connections, each completing on its own.
  std::thread a([&] { EXPECT_TRUE(get_wireguard_configuration(state)); });
  std::thread b([&] { EXPECT_TRUE(remove_all_config(state)); });
  a.join();
  b.join();
  EXPECT_EQ(proxy.accepted(), 5);
  // No daemon-side lines leak secrets from the requests.
  EXPECT_EQ(records_.all_text().find("SECRET"), std::string::npos);
}

TEST_F(WireguardIpcTest, ACallPastItsDeadlineFails) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  FakeDaemon daemon(sock("d.sock"), [&](const std::string&, const google::protobuf::Message&,
                                        google::protobuf::Message*) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
    return grpc::Status::OK;
  });
  AppState state = state_for(sock("d.sock"));
  state.endpoint.call_deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(render(remove_all_config(state)), R"(reject: {"status":false,"message":"Deadline Exceeded"})");
  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(records_.lines(kTarget).back(), "ERROR remove_all_config: error removing configuration: Deadline Exceeded");
}

}  // namespace
}  // namespace korvo::desktop
