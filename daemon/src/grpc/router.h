#pragma once
// The server side of `wireguard.Wireguard`: every call arrives here through one generic
// service, is logged on arrival, then dispatched by its exact path. Unknown paths answer
// UNIMPLEMENTED without reading the body; requests are size-checked and wire-checked before
// the generated parser sees them.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>

#include "grpc/wireguard_service.h"

namespace korvo::daemon::rpc {

inline constexpr std::size_t kMaxRequestMessageSize = 4 * 1024 * 1024;

// The last segment of a request path, control characters escaped for the log.
std::string command_name(std::string_view path);

// Handlers still running. A handler goes on after its call was cancelled (its caller quit or
// gave up), when the framework no longer counts the call as in progress.
class RunningHandlers {
 public:
  void started();
  void ended();
  std::size_t count();
  void wait_until_none();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

class WireguardServer final : public grpc::CallbackGenericService {
 public:
  explicit WireguardServer(std::shared_ptr<WireguardService> service);
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  RunningHandlers& running() { return *running_; }

 private:
  std::shared_ptr<WireguardService> service_;
  std::shared_ptr<RunningHandlers> running_ = std::make_shared<RunningHandlers>();
};

}  // namespace korvo::daemon::rpc
