#include "http_bridge/commands.h"

#include <random>

#include "whatwg/data_url.h"

namespace korvo::http_bridge {
namespace {

constexpr const char* kUserAgent = "http-bridge/2.2.0";
// The URL a locally built response reports.
constexpr const char* kPlaceholderUrl = "http://no.url.provided.local/";

class HttpRequestFuture final : public RequestFuture {
 public:
  explicit HttpRequestFuture(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  std::optional<std::expected<Response, Error>> poll(const std::shared_ptr<Waker>& waker) override {
    if (!transfer_) return std::unexpected(Error::client("request already sent"));
    auto out = transfer_->poll(waker);
    // Spent: the transfer now lives only as long as the response's body needs it, so a request
    // that stays in the table keeps no thread, resolver or copy of itself.
    if (out) transfer_.reset();
    return out;
  }

 private:
  std::shared_ptr<Transfer> transfer_;
};

class ReadyFuture final : public RequestFuture {
 public:
  explicit ReadyFuture(Response response) : response_(std::move(response)) {}
  std::optional<std::expected<Response, Error>> poll(const std::shared_ptr<Waker>&) override {
    if (!response_) return std::unexpected(Error::client("request already sent"));
    auto out = std::move(*response_);
    response_.reset();
    return out;
  }

 private:
  std::optional<Response> response_;
};

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

std::string scope_text(const whatwg::Url& url) {
  // The refused URL is shown in full, except a password, which never goes into an error text.
  if (url.password().empty()) return url.href();
  std::string href = url.href();
  const std::string needle = ":" + url.password() + "@";
  if (auto at = href.find(needle); at != std::string::npos) href.replace(at + 1, url.password().size(), "***");
  return href;
}

}  // namespace

AbortSender::~AbortSender() {
  if (!used_) signal(false);
}

void AbortSender::signal(bool fired) {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(channel_->mutex);
    if (fired) {
      channel_->fired = true;
    } else {
      channel_->sender_gone = true;
    }
    waker = channel_->waker;
  }
  if (waker) waker->wake();
}

void AbortSender::abort() {
  if (used_) return;
  used_ = true;
  signal(true);
}

bool AbortRecveiver::poll(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(channel_->mutex);
  if (channel_->fired || channel_->sender_gone) return true;
  channel_->waker = waker;
  return false;
}

shell::Json FetchResponse::to_json() const {
  shell::Json j = shell::Json::object();
  j["status"] = status;
  j["statusText"] = status_text;
  shell::Json pairs = shell::Json::array();
  for (const auto& [name, value] : headers) pairs.push_back(shell::Json::array({name, value}));
  j["headers"] = std::move(pairs);
  j["url"] = url;
  j["rid"] = rid;
  return j;
}

ResourceId add_request(shell::ResourceTable& table, std::unique_ptr<RequestFuture> future,
                       std::function<void()> cancel_transfer) {
  auto channel = std::make_shared<AbortChannel>();
  ResourceId a = table.add(std::make_shared<AbortSender>(channel));
  ResourceId b = table.add(std::make_shared<AbortRecveiver>(channel));
  return table.add(std::make_shared<FetchRequest>(std::move(future), a, b, std::move(cancel_transfer)));
}

std::expected<ResourceId, Error> fetch(const Http& state, shell::Webview& webview, ClientConfig config,
                                       const shell::ResolvedScope<Entry>& command_scope,
                                       const shell::ResolvedScope<Entry>& global_scope) {
  auto method = parse_method(config.method);
  if (!method) return std::unexpected(Error{ErrorKind::InvalidMethod, method.error()});

  HeaderList headers;
  for (const auto& [raw_name, value] : config.headers) {
    auto name = parse_header_name(raw_name);
    if (!name) return std::unexpected(Error{ErrorKind::InvalidHeaderName, name.error()});
    if (is_unsafe_header(*name)) continue;  // dropped unexamined
    if (auto ok = check_header_value(value); !ok) {
      return std::unexpected(Error{ErrorKind::InvalidHeaderValue, ok.error()});
    }
    headers.emplace_back(std::move(*name), value);
  }

  const std::string& scheme = config.url.scheme();
  if (scheme == "data") {
    auto processed = whatwg::DataUrl::process(config.url);
    if (!processed) {
      return std::unexpected(processed.error() == whatwg::DataUrlError::undecodable ? Error::data_url_undecodable()
                                                                                    : Error::data_url_unprocessable());
    }
    Response response{200, {{"content-type", processed->mime_type.serialize()}}, kPlaceholderUrl,
                      std::make_shared<FixedBody>(std::move(processed->body))};
    auto table = webview.resources().lock();
    return add_request(*table, std::make_unique<ReadyFuture>(std::move(response)));
  }
  if (scheme != "http" && scheme != "https") return std::unexpected(Error::unsupported_scheme(scheme));

  auto scope = std::make_shared<Scope>();
  scope->allowed = command_scope.allowed;
  scope->allowed.insert(scope->allowed.end(), global_scope.allowed.begin(), global_scope.allowed.end());
  scope->denied = command_scope.denied;
  scope->denied.insert(scope->denied.end(), global_scope.denied.begin(), global_scope.denied.end());
  if (!scope->is_allowed(config.url)) return std::unexpected(Error::url_not_in_scope(scope_text(config.url)));

  ClientBuilder builder;
  builder.trust_anchors_pem = state.trust_anchors_pem;
  if (state.hook && *state.hook) builder = (**state.hook)(std::move(builder));
  if (config.connect_timeout) builder.connect_timeout = std::chrono::milliseconds(*config.connect_timeout);
  if (config.max_redirections) builder.max_redirections = *config.max_redirections;
  if (config.proxy) {
    if (auto r = attach_proxy(*config.proxy, builder); !r) return std::unexpected(r.error());
  }
  builder.cookie_store = state.cookie_store;

  if ((*method == "POST" || *method == "PUT") && !config.data) headers.emplace_back("content-length", "0");
  if (has_header(headers, "range")) headers.emplace_back("accept-encoding", "identity");
  if (!has_header(headers, "user-agent")) headers.emplace_back("user-agent", kUserAgent);
  if (auto page = webview.url()) {
    if (auto page_url = whatwg::Url::parse(*page)) headers.emplace_back("origin", page_url->origin());
  }
  for (const auto& [name, value] : headers) {
    if (auto ok = check_header_value(value); !ok) {
      return std::unexpected(Error{ErrorKind::InvalidHeaderValue, ok.error()});
    }
  }

  Request request{*method, config.url, std::move(headers), std::move(config.data)};
  // Redirect targets face the same scope as the first URL.
  RedirectCheck check = [scope](const whatwg::Url& next) { return scope->is_allowed(next); };
  auto transfer = std::make_shared<Transfer>(std::move(builder), std::move(request), std::move(check), state.transfers,
                                             state.transfer_idle_poll);
  auto cancel = transfer->canceller();
  auto table = webview.resources().lock();
  return add_request(*table, std::make_unique<HttpRequestFuture>(std::move(transfer)), std::move(cancel));
}

std::expected<FetchResponse, Error> fetch_send(shell::Webview& webview, ResourceId rid) {
  std::shared_ptr<FetchRequest> request;
  std::shared_ptr<AbortRecveiver> receiver;
  {
    auto table = webview.resources().lock();
    auto found = table->get<FetchRequest>(rid);
    if (!found) return std::unexpected(Error::shell(found.error().text));
    request = std::move(*found);
    auto taken = table->take<AbortRecveiver>(request->abort_receiver());
    if (!taken) return std::unexpected(Error::shell(taken.error().text));
    receiver = std::move(*taken);
  }
  if (receiver.use_count() > 1) return std::unexpected(Error::canceled());

  // The abort side won: the request leaves the table, and its transfer goes with it.
  auto aborted = [&]() -> std::expected<FetchResponse, Error> {
    std::shared_ptr<shell::Resource> closed;
    {
      auto table = webview.resources().lock();
      auto r = table->close(rid);
      if (!r) return std::unexpected(Error::shell(r.error().text));
      closed = std::move(*r);
    }
    return std::unexpected(Error::canceled());
  };

  std::optional<std::expected<Response, Error>> outcome;
  {
    std::unique_lock driving(request->future_mutex());
    auto waker = std::make_shared<Waker>();
    // The first look is at the abort signal, so that a request cancelled before its send never
    // answers (a data URL's response is ready at once); after that the side looked at first is
    // drawn each time, so neither can starve the other.
    bool first_look = true;
    while (!outcome) {
      const bool abort_first = first_look || coin_flip();
      first_look = false;
      for (int side = 0; side < 2 && !outcome; ++side) {
        if ((side == 0) == abort_first) {
          if (!receiver->poll(waker)) continue;
          return aborted();
        }
        outcome = request->future().poll(waker);
      }
      if (!outcome) waker->wait();
    }
    // A cancel fires the signal before it ends the transfer, so a transfer that ended cancelled
    // with the signal fired is the abort side's win, seen from the other side.
    if (!*outcome && outcome->error().kind == ErrorKind::Canceled && receiver->poll(waker)) return aborted();
  }
  receiver.reset();
  if (!*outcome) return std::unexpected(outcome->error());
  Response response = std::move(**outcome);

  FetchResponse reply;
  reply.status = response.status;
  reply.url = response.url;
  reply.headers = group_response_headers(response.headers);
  for (const auto& [name, value] : reply.headers) {
    if (auto ok = check_utf8(value); !ok) return std::unexpected(Error{ErrorKind::InvalidUtf8, ok.error()});
  }
  {
    auto table = webview.resources().lock();
    reply.rid = table->add(std::make_shared<ResponseHandle>(std::move(response)));
    reply.status_text = std::string(reason_phrase(reply.status));
  }
  return reply;
}

std::expected<std::vector<std::uint8_t>, Error> fetch_read_body(shell::Webview& webview, ResourceId rid) {
  std::shared_ptr<ResponseHandle> handle;
  {
    auto table = webview.resources().lock();
    auto taken = table->take<ResponseHandle>(rid);
    if (!taken) return std::unexpected(Error::shell(taken.error().text));
    handle = std::move(*taken);
  }
  auto& body = handle->response().body;
  if (!body) return std::vector<std::uint8_t>{};
  return body->read_all();
}

std::expected<void, Error> fetch_cancel(shell::Webview& webview, ResourceId rid) {
  std::shared_ptr<AbortSender> sender;
  std::function<void()> cancel_transfer;
  {
    auto table = webview.resources().lock();
    auto found = table->get<FetchRequest>(rid);
    if (!found) return std::unexpected(Error::shell(found.error().text));
    auto taken = table->take<AbortSender>((*found)->abort_sender());
    if (!taken) return std::unexpected(Error::shell(taken.error().text));
    sender = std::move(*taken);
    if (sender.use_count() == 1) {
      sender->abort();
      cancel_transfer = (*found)->cancel_transfer();
    }
  }
  // Once the head is out nobody watches the signal: ending the transfer itself also ends the
  // body, a read in progress included, and closes the connection.
  if (cancel_transfer) cancel_transfer();
  return {};
}

}  // namespace korvo::http_bridge
