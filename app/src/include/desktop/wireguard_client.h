#pragma once
// The client of the control service over one channel, one method per protocol method the app
// uses. Replies are checked byte by byte against their message's schema before the generated
// parser reads them: that parser would take a known field sent with the wrong wire type for an
// unknown field, and the library's blocking call reports a reply that does not decode as if no
// reply had come. Here a reply that does not decode fails the call with the decoder's text, and
// a call that ends OK without a reply fails with "Missing response message.".

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>

#include "wireguard.pb.h"

namespace korvo::proto {
struct MessageSchema;
}

namespace korvo::desktop {

inline constexpr const char* kMissingResponse = "Missing response message.";

class WireguardClient {
 public:
  explicit WireguardClient(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

  using Empty = google::protobuf::Empty;
  grpc::Status toggleVPN(grpc::ClientContext* context, const wireguard::Toggle& request, wireguard::Response* reply);
  grpc::Status remove(grpc::ClientContext* context, const Empty& request, wireguard::Response* reply);
  grpc::Status setConfiguration(grpc::ClientContext* context, const wireguard::WireGuardConfiguration& request,
                                wireguard::Response* reply);
  grpc::Status getConfiguration(grpc::ClientContext* context, const Empty& request,
                                wireguard::WireGuardConfigurationResponse* reply);
  grpc::Status setOptionalConfiguration(grpc::ClientContext* context,
                                        const wireguard::OptionalConfigurationRequest& request,
                                        wireguard::Response* reply);
  grpc::Status updateConfigurationKeyIP(grpc::ClientContext* context,
                                        const wireguard::UpdateConfigPrivateKeyRequest& request,
                                        wireguard::Response* reply);
  grpc::Status getStatus(grpc::ClientContext* context, const Empty& request, wireguard::Response* reply);
  grpc::Status setKillSwitch(grpc::ClientContext* context, const wireguard::Toggle& request, wireguard::Response* reply);
  grpc::Status setAutoConnectOnRestart(grpc::ClientContext* context, const wireguard::Toggle& request,
                                       wireguard::Response* reply);
  grpc::Status getInitialState(grpc::ClientContext* context, const Empty& request,
                               wireguard::WireGuardInitialState* reply);

 private:
  grpc::Status call(const char* method, grpc::ClientContext* context, const google::protobuf::MessageLite& request,
                    const proto::MessageSchema& schema, google::protobuf::MessageLite* reply);

  grpc::GenericStub stub_;
};

}  // namespace korvo::desktop
