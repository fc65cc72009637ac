#pragma once
// A stand-in for the daemon that answers every call with scripted wire bytes (or with no reply
// message at all) and a status, whatever the method and the request.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvo::desktop::testing {

class RawDaemon final : public grpc::CallbackGenericService {
 public:
  struct Answer {
    std::optional<std::string> reply;  // none: the call ends without a reply message
    grpc::Status status = grpc::Status::OK;
  };
  using Script = std::function<Answer(const std::string& method)>;

  RawDaemon(const std::string& socket_path, Script script) : script_(std::move(script)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~RawDaemon() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  bool running() const { return server_ != nullptr; }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(script_(context->method()));
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(Answer answer) : answer_(std::move(answer)) { StartRead(&request_); }
    // Answers once the request has arrived (or the client's side has closed).
    void OnReadDone(bool) override {
      if (!answer_.reply) {
        Finish(answer_.status);
        return;
      }
      grpc::Slice slice(*answer_.reply);
      reply_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), answer_.status);
    }
    void OnDone() override { delete this; }

   private:
    Answer answer_;
    grpc::ByteBuffer request_, reply_;
  };

  Script script_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace korvo::desktop::testing
