#pragma once
// The four commands of the plugin "http" and the handles they keep in the web view's resource
// table.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_bridge/client_builder.h"
#include "http_bridge/client_config.h"
#include "http_bridge/error.h"
#include "http_bridge/scope.h"
#include "http_bridge/transfer.h"
#include "shell/json.h"
#include "shell/resource_table.h"
#include "shell/scope.h"
#include "shell/webview.h"

namespace korvo::http_bridge {

using shell::ResourceId;

// The plugin state: one per application, read-only after set-up.
struct Http {
  std::shared_ptr<CookieStore> cookie_store;
  std::optional<HttpClientHook> hook;
  // Trust anchors for every client (tests); empty: the system's CA store.
  std::optional<std::string> trust_anchors_pem;
  // Transfers in flight, ended when the app quits.
  std::shared_ptr<TransferSet> transfers = std::make_shared<TransferSet>();
  std::chrono::milliseconds transfer_idle_poll = kTransferIdlePoll;
};

// A request that yields its response once; `poll` registers `waker` while it is pending.
class RequestFuture {
 public:
  virtual ~RequestFuture() = default;
  virtual std::optional<std::expected<Response, Error>> poll(const std::shared_ptr<Waker>& waker) = 0;
};

// `cancel_transfer`, when given, ends the request's network work at any stage (also once its
// head has been handed out and only the body is left); it never blocks and never keeps the
// transfer alive.
class FetchRequest final : public shell::Resource {
 public:
  FetchRequest(std::unique_ptr<RequestFuture> future, ResourceId abort_sender, ResourceId abort_receiver,
               std::function<void()> cancel_transfer = {})
      : future_(std::move(future)),
        abort_sender_(abort_sender),
        abort_receiver_(abort_receiver),
        cancel_transfer_(std::move(cancel_transfer)) {}
  std::string_view resource_name() const override { return "http_bridge::commands::FetchRequest"; }

  std::mutex& future_mutex() { return future_mutex_; }
  RequestFuture& future() { return *future_; }
  ResourceId abort_sender() const { return abort_sender_; }
  ResourceId abort_receiver() const { return abort_receiver_; }
  const std::function<void()>& cancel_transfer() const { return cancel_transfer_; }

 private:
  std::mutex future_mutex_;  // one driver at a time
  std::unique_ptr<RequestFuture> future_;
  ResourceId abort_sender_;
  ResourceId abort_receiver_;
  const std::function<void()> cancel_transfer_;
};

// One-shot abort signal without a value.
struct AbortChannel {
  std::mutex mutex;
  bool fired = false;
  bool sender_gone = false;
  std::shared_ptr<Waker> waker;
};

class AbortSender final : public shell::Resource {
 public:
  explicit AbortSender(std::shared_ptr<AbortChannel> channel) : channel_(std::move(channel)) {}
  ~AbortSender() override;
  std::string_view resource_name() const override { return "http_bridge::commands::AbortSender"; }
  void abort();

 private:
  void signal(bool fired);
  std::shared_ptr<AbortChannel> channel_;
  bool used_ = false;
};

class AbortRecveiver final : public shell::Resource {
 public:
  explicit AbortRecveiver(std::shared_ptr<AbortChannel> channel) : channel_(std::move(channel)) {}
  std::string_view resource_name() const override { return "http_bridge::commands::AbortRecveiver"; }
  // True once fired or once the sending half is gone; otherwise `waker` is woken later.
  bool poll(const std::shared_ptr<Waker>& waker);

 private:
  std::shared_ptr<AbortChannel> channel_;
};

class ResponseHandle final : public shell::Resource {
 public:
  explicit ResponseHandle(Response response) : response_(std::move(response)) {}
  std::string_view resource_name() const override { return "http_bridge::commands::ResponseHandle"; }
  Response& response() { return response_; }

 private:
  Response response_;
};

struct FetchResponse {
  std::uint16_t status = 0;
  std::string status_text;
  HeaderList headers;
  std::string url;
  ResourceId rid = 0;

  shell::Json to_json() const;
};

// Stores the request with a fresh abort signal (sender, receiver, request, in that order); the
// caller holds the table's lock.
ResourceId add_request(shell::ResourceTable& table, std::unique_ptr<RequestFuture> future,
                       std::function<void()> cancel_transfer = {});

std::expected<ResourceId, Error> fetch(const Http& state, shell::Webview& webview, ClientConfig config,
                                       const shell::ResolvedScope<Entry>& command_scope,
                                       const shell::ResolvedScope<Entry>& global_scope);
std::expected<FetchResponse, Error> fetch_send(shell::Webview& webview, ResourceId rid);
std::expected<std::vector<std::uint8_t>, Error> fetch_read_body(shell::Webview& webview, ResourceId rid);
std::expected<void, Error> fetch_cancel(shell::Webview& webview, ResourceId rid);

}  // namespace korvo::http_bridge
