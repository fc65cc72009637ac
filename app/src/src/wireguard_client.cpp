#include "desktop/wireguard_client.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <vector>

#include "proto/wire_check.h"

namespace korvo::desktop {
namespace s = proto::schema;

grpc::Status WireguardClient::call(const char* method, grpc::ClientContext* context,
                                   const google::protobuf::MessageLite& request, const proto::MessageSchema& schema,
                                   google::protobuf::MessageLite* reply) {
  grpc::Slice request_slice(request.SerializeAsString());
  const grpc::ByteBuffer request_bytes(&request_slice, 1);
  grpc::ByteBuffer reply_bytes;
  grpc::Status status;
  {
    grpc::CompletionQueue queue;
    auto rpc = stub_.PrepareUnaryCall(context, method, request_bytes, &queue);
    rpc->StartCall();
    int finished = 0;
    rpc->Finish(&reply_bytes, &status, &finished);
    void* tag = nullptr;
    bool ok = false;
    // The one event of this queue: the call has ended (reply, status, deadline or cancel).
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }
  if (!status.ok()) return status;
  // Unlike the blocking call, the asynchronous one leaves the buffer empty when no reply came.
  if (!reply_bytes.Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, kMissingResponse);
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!reply_bytes.Dump(&slices).ok()) return grpc::Status(grpc::StatusCode::INTERNAL, kMissingResponse);
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  if (auto checked = proto::check_wire(bytes, schema); !checked) {
    return grpc::Status(grpc::StatusCode::INTERNAL, checked.error());
  }
  if (!reply->ParseFromString(bytes)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message");
  }
  return grpc::Status::OK;
}

grpc::Status WireguardClient::toggleVPN(grpc::ClientContext* context, const wireguard::Toggle& request,
                                        wireguard::Response* reply) {
  return call("/wireguard.Wireguard/toggleVPN", context, request, s::Response, reply);
}

grpc::Status WireguardClient::remove(grpc::ClientContext* context, const Empty& request, wireguard::Response* reply) {
  return call("/wireguard.Wireguard/remove", context, request, s::Response, reply);
}

grpc::Status WireguardClient::setConfiguration(grpc::ClientContext* context,
                                               const wireguard::WireGuardConfiguration& request,
                                               wireguard::Response* reply) {
  return call("/wireguard.Wireguard/setConfiguration", context, request, s::Response, reply);
}

grpc::Status WireguardClient::getConfiguration(grpc::ClientContext* context, const Empty& request,
                                               wireguard::WireGuardConfigurationResponse* reply) {
  return call("/wireguard.Wireguard/getConfiguration", context, request, s::WireGuardConfigurationResponse, reply);
}

grpc::Status WireguardClient::setOptionalConfiguration(grpc::ClientContext* context,
                                                       const wireguard::OptionalConfigurationRequest& request,
                                                       wireguard::Response* reply) {
  return call("/wireguard.Wireguard/setOptionalConfiguration", context, request, s::Response, reply);
}

grpc::Status WireguardClient::updateConfigurationKeyIP(grpc::ClientContext* context,
                                                       const wireguard::UpdateConfigPrivateKeyRequest& request,
                                                       wireguard::Response* reply) {
  return call("/wireguard.Wireguard/updateConfigurationKeyIP", context, request, s::Response, reply);
}

grpc::Status WireguardClient::getStatus(grpc::ClientContext* context, const Empty& request,
                                        wireguard::Response* reply) {
  return call("/wireguard.Wireguard/getStatus", context, request, s::Response, reply);
}

grpc::Status WireguardClient::setKillSwitch(grpc::ClientContext* context, const wireguard::Toggle& request,
                                            wireguard::Response* reply) {
  return call("/wireguard.Wireguard/setKillSwitch", context, request, s::Response, reply);
}

grpc::Status WireguardClient::setAutoConnectOnRestart(grpc::ClientContext* context, const wireguard::Toggle& request,
                                                      wireguard::Response* reply) {
  return call("/wireguard.Wireguard/setAutoConnectOnRestart", context, request, s::Response, reply);
}

grpc::Status WireguardClient::getInitialState(grpc::ClientContext* context, const Empty& request,
                                              wireguard::WireGuardInitialState* reply) {
  return call("/wireguard.Wireguard/getInitialState", context, request, s::WireGuardInitialState, reply);
}

}  // namespace korvo::desktop
