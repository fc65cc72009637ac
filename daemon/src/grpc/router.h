#pragma once
// The server side of `wireguard.Wireguard`: every call arrives here through one generic
// service, is logged on arrival, then dispatched by its exact path. Unknown paths answer
// UNIMPLEMENTED without reading the body; requests are size-checked and wire-checked before
// the generated parser sees them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>

#include "grpc/wireguard_service.h"

namespace korvo::daemon::rpc {

inline constexpr std::size_t kMaxRequestMessageSize = 4 * 1024 * 1024;

// The last segment of a request path, control characters escaped for the log.
std::string command_name(std::string_view path);

class WireguardServer final : public grpc::CallbackGenericService {
 public:
  explicit WireguardServer(std::shared_ptr<WireguardService> service);
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<WireguardService> service_;
};

}  // namespace korvo::daemon::rpc
