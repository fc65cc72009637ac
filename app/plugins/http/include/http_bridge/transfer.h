#pragma once
// One HTTP request in flight on its own worker thread: resolution through the client's resolver
// (addresses pinned for the connection), our own redirect loop with a check on every hop, and a
// body that keeps streaming after the response head has been handed out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_bridge/client_builder.h"
#include "http_bridge/error.h"
#include "http_bridge/headers.h"
#include "http_bridge/waker.h"
#include "whatwg/url.h"

namespace korvo::http_bridge {

struct Request {
  std::string method;
  whatwg::Url url;
  HeaderList headers;
  std::optional<std::vector<std::uint8_t>> body;
};

// Whether a redirect target may be requested (the URL scope).
using RedirectCheck = std::function<bool(const whatwg::Url&)>;

class Body {
 public:
  virtual ~Body() = default;
  // The whole body, as it arrived with only the transfer coding removed.
  virtual std::expected<std::vector<std::uint8_t>, Error> read_all() = 0;
};

class FixedBody final : public Body {
 public:
  explicit FixedBody(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::vector<std::uint8_t>, Error> read_all() override { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Response {
  std::uint16_t status = 0;
  HeaderList headers;  // lower-case names, raw value bytes, in arrival order
  std::string url;     // final URL after redirects
  std::shared_ptr<Body> body;
};

class TransferSet;

// How long a transfer's worker waits between looks at its connection when nothing wakes it. A
// cancel, a reader or quitting wakes it at once; this only bounds what nothing announces.
inline constexpr std::chrono::milliseconds kTransferIdlePoll{1000};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // `set`, when given, knows the transfer while its worker runs, so that quitting can end it.
  Transfer(ClientBuilder client, Request request, RedirectCheck redirect_check,
           std::shared_ptr<TransferSet> set = nullptr, std::chrono::milliseconds idle_poll = kTransferIdlePoll);
  // Stops the worker and joins it.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the request on the first call. Gives the outcome once the final response head (or a
  // failure) is in; until then `waker` is woken when that changes.
  std::optional<std::expected<Response, Error>> poll(const std::shared_ptr<Waker>& waker);

  // Ends the request at whatever stage it is, from any thread, without keeping the transfer
  // alive: a pending head fails with Canceled and so does a body still to come. A transfer that
  // has not started never starts; one that has finished is left as it is.
  std::function<void()> canceller() const;

  struct State;
  // What the worker takes over when it starts; the transfer keeps no copy of the request.
  struct Job {
    ClientBuilder client;
    Request request;
    RedirectCheck redirect_check;
    std::chrono::milliseconds idle_poll;
  };

 private:
  std::optional<Job> job_;
  std::shared_ptr<TransferSet> set_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

// The transfers whose workers run, so that quitting never waits for a stalled one.
class TransferSet {
 public:
  // Ends every running transfer: a pending send fails with Canceled and a body read with an
  // error. Transfers that would start later fail the same way without starting.
  void cancel_all();

 private:
  friend class Transfer;
  bool add(const std::shared_ptr<Transfer::State>& state);  // false once cancelled
  void remove(const Transfer::State* state);

  std::mutex mutex_;
  bool canceled_ = false;
  std::map<const Transfer::State*, std::shared_ptr<Transfer::State>> running_;
};

// The URL as shown in error texts: credentials and fragment left out.
std::string display_url(const whatwg::Url& url);

}  // namespace korvo::http_bridge
