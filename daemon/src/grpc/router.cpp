#include "grpc/router.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/support/byte_buffer.h>

#include "logging/log.h"
#include "proto/wire_check.h"

namespace korvo::daemon::rpc {
namespace {

const std::shared_ptr<logging::Logger>& middleware_log() {
  static const auto logger = logging::logger("korvovpn_service::grpc::middleware");
  return logger;
}

using Call = std::function<grpc::Status(WireguardService&, const std::string& request, std::string* reply)>;

struct Method {
  std::string_view path;
  const proto::MessageSchema* request_schema;
  Call call;
};

template <typename Request, typename Reply>
Call unary(grpc::Status (WireguardService::*handler)(const Request&, Reply*)) {
  return [handler](WireguardService& service, const std::string& bytes, std::string* out) {
    Request request;
    // The wire check has passed, so the generated parser only fails on what it rejects alone.
    if (!request.ParseFromString(bytes))
      return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message");
    Reply reply;
    grpc::Status status = (service.*handler)(request, &reply);
    if (status.ok()) reply.SerializeToString(out);
    return status;
  };
}

const std::array<Method, 11>& methods() {
  namespace s = proto::schema;
  using S = WireguardService;
  static const std::array<Method, 11> table = {{
      {"/wireguard.Wireguard/toggleVPN", &s::Toggle, unary(&S::toggle_vpn)},
      {"/wireguard.Wireguard/remove", &s::Empty, unary(&S::remove)},
      {"/wireguard.Wireguard/setConfiguration", &s::WireGuardConfiguration, unary(&S::set_configuration)},
      {"/wireguard.Wireguard/getConfiguration", &s::Empty, unary(&S::get_configuration)},
      {"/wireguard.Wireguard/setOptionalConfiguration", &s::OptionalConfigurationRequest,
       unary(&S::set_optional_configuration)},
      {"/wireguard.Wireguard/updateConfigurationKeyIP", &s::UpdateConfigPrivateKeyRequest,
       unary(&S::update_configuration_key_ip)},
      {"/wireguard.Wireguard/getStatus", &s::Empty, unary(&S::get_status)},
      {"/wireguard.Wireguard/setKillSwitch", &s::Toggle, unary(&S::set_kill_switch)},
      {"/wireguard.Wireguard/setAutoConnectOnRestart", &s::Toggle, unary(&S::set_auto_connect_on_restart)},
      {"/wireguard.Wireguard/getInitialState", &s::Empty, unary(&S::get_initial_state)},
      {"/wireguard.Wireguard/testWireguard", &s::Empty, unary(&S::test_wireguard)},
  }};
  return table;
}

const Method* find_method(std::string_view path) {
  for (const auto& method : methods()) {
    if (method.path == path) return &method;
  }
  return nullptr;
}

class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// One unary call. Handlers may block for a long time (the manager's lock, the test tunnel),
// so each runs on a thread of its own rather than on the framework's callback threads. The
// reactor ends when both the framework is done with it and the handler thread has returned.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(const Method* method, std::shared_ptr<WireguardService> service,
               std::shared_ptr<RunningHandlers> running)
      : method_(method), service_(std::move(service)), running_(std::move(running)) {
    StartRead(&frame_);
  }

  // Every frame of the client's stream is read and checked; the first is the request, the
  // others are dropped, and a bad one among them fails the call.
  void OnReadDone(bool ok) override {
    if (!ok) {
      if (!request_) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      } else if (!answered()) {
        start_handler();
      }
      return;
    }
    if (auto length = frame_.Length(); length > kMaxRequestMessageSize) {
      finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          "Error, decoded message length too large: found " + std::to_string(length) +
                              " bytes, the limit is: " + std::to_string(kMaxRequestMessageSize) + " bytes"));
      return;
    }
    std::string bytes;
    std::vector<grpc::Slice> slices;
    if (frame_.Dump(&slices).ok()) {
      for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    frame_.Clear();
    if (auto checked = proto::check_wire(bytes, *method_->request_schema); !checked) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, checked.error()));
      return;
    }
    if (!request_) request_ = std::move(bytes);
    StartRead(&frame_);
  }

  // A cancelled call (the client gave up, or the server's shutdown cancels what is left) is
  // answered at once; a handler still running carries on to its end, finds the call answered
  // and drops its reply.
  void OnCancel() override { finish(grpc::Status::CANCELLED); }

  void OnDone() override { release(); }

 private:
  void start_handler() {
    ++refs_;
    running_->started();
    try {
      std::thread([this] {
        run();
        release();
      }).detach();
    } catch (const std::system_error&) {
      run();  // no thread to spare: the handler runs here
      release();
    }
  }

  void run() {
    std::string out;
    grpc::Status status = method_->call(*service_, *request_, &out);
    service_.reset();
    running_->ended();
    if (!claim_finish()) return;
    if (!status.ok()) {
      Finish(status);
      return;
    }
    grpc::Slice slice(out);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  bool answered() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  bool claim_finish() {
    std::lock_guard lock(mutex_);
    return !std::exchange(finished_, true);
  }

  void finish(const grpc::Status& status) {
    if (claim_finish()) Finish(status);
  }

  void release() {
    if (--refs_ == 0) delete this;
  }

  const Method* method_;
  std::shared_ptr<WireguardService> service_;
  std::shared_ptr<RunningHandlers> running_;
  grpc::ByteBuffer frame_;
  std::optional<std::string> request_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  bool finished_ = false;
  std::atomic<int> refs_{1};
};

}  // namespace

void RunningHandlers::started() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void RunningHandlers::ended() {
  std::lock_guard lock(mutex_);
  --count_;
  changed_.notify_all();
}

std::size_t RunningHandlers::count() {
  std::lock_guard lock(mutex_);
  return count_;
}

void RunningHandlers::wait_until_none() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

std::string command_name(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

WireguardServer::WireguardServer(std::shared_ptr<WireguardService> service) : service_(std::move(service)) {}

grpc::ServerGenericBidiReactor* WireguardServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const std::string& path = context->method();
  middleware_log()->info("Received gRPC command: {}", command_name(path));
  const Method* method = find_method(path);
  if (!method) return new UnimplementedReactor();
  return new UnaryReactor(method, service_, running_);
}

}  // namespace korvo::daemon::rpc
