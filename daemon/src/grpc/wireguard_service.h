#pragma once
// The handlers of the control protocol's methods: check the request outside the manager's lock,
// then run the manager operations under it and turn their outcome into the reply.

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "grpc/manager_access.h"
#include "wireguard.pb.h"

namespace korvo::daemon::rpc {

// The test method's run: success, or the failure's text.
using TestWireguardRun = std::function<std::expected<void, std::string>()>;

class WireguardService {
 public:
  WireguardService(std::shared_ptr<ManagerAccess> manager, TestWireguardRun test_run);

  grpc::Status toggle_vpn(const wireguard::Toggle& request, wireguard::Response* reply);
  grpc::Status remove(const google::protobuf::Empty& request, wireguard::Response* reply);
  grpc::Status set_configuration(const wireguard::WireGuardConfiguration& request, wireguard::Response* reply);
  grpc::Status get_configuration(const google::protobuf::Empty& request,
                                 wireguard::WireGuardConfigurationResponse* reply);
  grpc::Status set_optional_configuration(const wireguard::OptionalConfigurationRequest& request,
                                          wireguard::Response* reply);
  grpc::Status update_configuration_key_ip(const wireguard::UpdateConfigPrivateKeyRequest& request,
                                           wireguard::Response* reply);
  grpc::Status get_status(const google::protobuf::Empty& request, wireguard::Response* reply);
  grpc::Status set_kill_switch(const wireguard::Toggle& request, wireguard::Response* reply);
  grpc::Status set_auto_connect_on_restart(const wireguard::Toggle& request, wireguard::Response* reply);
  grpc::Status get_initial_state(const google::protobuf::Empty& request, wireguard::WireGuardInitialState* reply);
  grpc::Status test_wireguard(const google::protobuf::Empty& request, wireguard::Response* reply);

 private:
  std::shared_ptr<ManagerAccess> manager_;
  TestWireguardRun test_run_;
};

}  // namespace korvo::daemon::rpc
