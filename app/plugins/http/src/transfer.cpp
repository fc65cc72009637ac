#include "http_bridge/transfer.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "name_pins.h"
#include "text_util.h"

namespace korvo::http_bridge {

void ensure_curl_initialised();

namespace {

// Unread body kept in memory before the transfer is paused until someone reads it.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
constexpr std::uint64_t kDefaultMaxRedirections = 10;

// A body that the transfer stopped short of, other than by a request's own cancel.
Error abandoned() { return Error::client("error decoding response body: request abandoned"); }

std::uint16_t effective_port(const whatwg::Url& url) {
  if (auto p = url.port_number()) return *p;
  return whatwg::default_port(url.scheme()).value_or(80);
}

// The URL the engine requests: no fragment (it is never sent).
std::string wire_url(const whatwg::Url& url) {
  std::string href = url.href();
  if (auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  return href;
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::find(names.begin(), names.end(), h.first) != names.end();
  });
}

// Request headers and bodies may carry a bearer token: overwrite them before the memory goes back.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipe(HeaderList& headers) {
  for (auto& [name, value] : headers) wipe(value);
  headers.clear();
}

void wipe(std::optional<std::vector<std::uint8_t>>& body) {
  if (body) explicit_bzero(body->data(), body->size());
  body.reset();
}

void wipe(Request& request) {
  wipe(request.headers);
  wipe(request.body);
}

}  // namespace

std::string display_url(const whatwg::Url& url) {
  return url.scheme() + "://" + url.host() + url.pathname() + url.search();
}

struct Transfer::State {
  std::mutex mutex;
  std::condition_variable body_cv;
  std::shared_ptr<Waker> waker;
  bool started = false;
  std::optional<std::expected<Response, Error>> outcome;  // set once the head or a failure is in
  bool outcome_taken = false;
  std::vector<std::uint8_t> body;
  bool body_done = false;
  std::optional<Error> body_error;
  bool reader_waiting = false;
  CURLM* multi = nullptr;
  std::atomic<bool> cancel{false};
  std::optional<Error> cancel_error;  // what an unfinished body ends with once cancelled

  void wake_engine_locked() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  // The worker gives up at its next look at `cancel`; its waiters are then told. The first
  // cancel's `body_error` is the one a body reader gets.
  void cancel_now(Error body_error) {
    std::lock_guard lock(mutex);
    if (!cancel) {
      cancel_error = std::move(body_error);
      cancel = true;
    }
    wake_engine_locked();
  }
  // Sets the outcome unless one is already in, and wakes the task waiting for it.
  void publish(std::expected<Response, Error> result) {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(result);
      w = waker;
    }
    if (w) w->wake();
  }
  void finish_body(std::optional<Error> error) {
    {
      std::lock_guard lock(mutex);
      body_done = true;
      body_error = std::move(error);
    }
    body_cv.notify_all();
  }
};

namespace {

class StreamedBody final : public Body {
 public:
  StreamedBody(std::shared_ptr<Transfer> transfer, std::shared_ptr<Transfer::State> state)
      : transfer_(std::move(transfer)), state_(std::move(state)) {}

  std::expected<std::vector<std::uint8_t>, Error> read_all() override {
    std::unique_lock lock(state_->mutex);
    state_->reader_waiting = true;
    state_->wake_engine_locked();
    state_->body_cv.wait(lock, [&] { return state_->body_done; });
    if (state_->body_error) return std::unexpected(*state_->body_error);
    return std::move(state_->body);
  }

 private:
  std::shared_ptr<Transfer> transfer_;  // keeps the worker alive while the body is wanted
  std::shared_ptr<Transfer::State> state_;
};

// Everything one hop's callbacks need.
struct Hop {
  Transfer::State* state = nullptr;
  CURL* easy = nullptr;
  whatwg::Url url;
  std::uint64_t max_redirections = kDefaultMaxRedirections;
  // Response head being read.
  std::uint16_t status = 0;
  HeaderList headers;
  bool head_complete = false;
  // Outcome of the head.
  bool published = false;
  std::optional<whatwg::Url> redirect_to;
  bool paused = false;
};

void on_head_complete(Hop& hop) {
  hop.head_complete = true;
  const bool redirect_status = hop.status == 301 || hop.status == 302 || hop.status == 303 ||
                               hop.status == 307 || hop.status == 308;
  if (redirect_status && hop.max_redirections > 0) {
    auto loc = std::find_if(hop.headers.begin(), hop.headers.end(),
                            [](const auto& h) { return h.first == "location"; });
    if (loc != hop.headers.end()) {
      if (auto next = whatwg::Url::parse(loc->second, &hop.url)) {
        hop.redirect_to = std::move(*next);
        return;
      }
    }
  }
  hop.published = true;
  hop.state->publish(Response{hop.status, hop.headers, hop.url.href(), nullptr});
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.head_complete) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();
    hop.status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      std::uint16_t code = 0;
      for (char c : line.substr(sp + 1, 3)) code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      hop.status = code;
    }
    return n;
  }
  if (line.empty()) {
    // Interim responses are followed by the real one.
    if (hop.status >= 100 && hop.status < 200 && hop.status != 101) return n;
    on_head_complete(hop);
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    hop.headers.back().second += " ";
    hop.headers.back().second += trim_ows(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  hop.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (!hop.published) return n;  // body of a redirect being left
  std::lock_guard lock(hop.state->mutex);
  if (hop.state->body.size() >= kMaxBufferedBody && !hop.state->reader_waiting) {
    hop.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  hop.state->body.insert(hop.state->body.end(), data, data + n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
// The header lines hold the request's credentials.
struct WipingSlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* i = l; i != nullptr; i = i->next) explicit_bzero(i->data, strlen(i->data));
    curl_slist_free_all(l);
  }
};

void run_transfer(std::shared_ptr<Transfer::State> st, Transfer::Job job) {
  ClientBuilder& client = job.client;
  const RedirectCheck& redirect_check = job.redirect_check;
  CURLM* multi = curl_multi_init();
  {
    std::lock_guard lock(st->mutex);
    st->multi = multi;
  }
  auto fail = [&](Error e) { st->publish(std::unexpected(std::move(e))); };
  const std::uint64_t max_redirections = client.max_redirections.value_or(kDefaultMaxRedirections);
  std::uint64_t redirects = 0;
  std::string method = std::move(job.request.method);
  whatwg::Url url = std::move(job.request.url);
  HeaderList headers = std::move(job.request.headers);
  std::optional<std::vector<std::uint8_t>> body = std::move(job.request.body);

  for (;;) {
    const std::string shown = display_url(url);
    auto send_error = [&](std::string_view why) {
      return Error::client("error sending request for url (" + shown + "): " + std::string(why));
    };
    const ProxySpec* proxy = nullptr;
    for (const auto& p : client.proxies) {
      if (p.intercepts(url)) {
        proxy = &p;
        break;
      }
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (client.connect_timeout) deadline = std::chrono::steady_clock::now() + *client.connect_timeout;

    Hop hop;
    hop.state = st.get();
    hop.url = url;
    hop.max_redirections = max_redirections;

    // Name resolution for the host we connect to (the proxy's, when one carries the request), at
    // the port the engine will use, so that it finds the name among its pinned ones.
    const whatwg::Url& connect_url = proxy ? proxy->url : url;
    const std::string connect_host(unbracket(connect_url.hostname()));
    const std::uint16_t connect_port = effective_port(connect_url);
    NamePins pins;
    if (client.resolver) {
      auto kind = connect_url.host_kind();
      if (kind == whatwg::HostKind::ipv4 || kind == whatwg::HostKind::ipv6) {
        if (auto ip = IpAddress::parse(connect_host)) pins.allow_literal(*ip);
      } else {
        auto addrs = client.resolver->resolve(connect_host, st->cancel, deadline);
        if (st->cancel) break;
        if (!addrs) {
          fail(send_error("dns error: " + addrs.error()));
          break;
        }
        pins.pin(connect_host, connect_port, *addrs);
      }
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    CURL* e = easy.get();
    hop.easy = e;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string target = wire_url(url);
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (client.trust_anchors_pem) {
      curl_blob blob{client.trust_anchors_pem->data(), client.trust_anchors_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
    if (client.resolver) pins.install(e);
    // Proxies come only from the request: an empty proxy text also shuts out the environment's.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (proxy) {
      // Always with its port: the engine's own default for proxies is not the URL's.
      const std::string proxy_url =
          proxy->url.scheme() + "://" + proxy->url.hostname() + ":" + std::to_string(connect_port);
      curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
      if (!proxy->url.username().empty() || !proxy->url.password().empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->url.username().c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->url.password().c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      if (proxy->basic_auth) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->basic_auth->username.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->basic_auth->password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }
    if (client.cookie_store) {
      curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(client.cookie_store->share_handle()));
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
    }

    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->empty() ? "" : reinterpret_cast<const char*>(body->data()));
    }
    std::unique_ptr<curl_slist, WipingSlistDeleter> header_list;
    auto append_header = [&](const std::string& line) {
      header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
    };
    for (const auto& [name, value] : headers) {
      append_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // The engine adds none of its own beyond Host and Accept.
    append_header("Expect:");
    if (body && !has_header(headers, "content-type")) append_header("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

    curl_multi_add_handle(multi, e);
    std::optional<CURLcode> result;
    while (!result && !hop.redirect_to && !st->cancel) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (result || hop.redirect_to) break;
      // The final head is out: no further lookup can come.
      if (hop.published) client.resolver.reset();
      bool resume = false;
      {
        std::lock_guard lock(st->mutex);
        resume = hop.paused && st->reader_waiting;
      }
      if (resume) {
        hop.paused = false;
        curl_easy_pause(e, CURLPAUSE_CONT);
        continue;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(job.idle_poll.count()), nullptr);
    }
    curl_multi_remove_handle(multi, e);
    if (st->cancel) break;

    if (hop.redirect_to) {
      whatwg::Url next = std::move(*hop.redirect_to);
      const std::string next_shown = display_url(next);
      if (redirects >= max_redirections) {
        fail(Error::client("error following redirect for url (" + next_shown + "): too many redirects"));
        break;
      }
      if (next.scheme() != "http" && next.scheme() != "https") {
        fail(Error::client("error following redirect for url (" + next_shown + "): URL scheme is not allowed"));
        break;
      }
      if (redirect_check && !redirect_check(next)) {
        fail(Error::url_not_in_scope(next.password().empty() ? next.href() : next_shown));
        break;
      }
      ++redirects;
      const bool to_get = hop.status == 303 ? method != "HEAD"
                                            : (hop.status == 301 || hop.status == 302) && method == "POST";
      if (to_get) {
        method = "GET";
        body.reset();
        remove_headers(headers, {"content-type", "content-length", "transfer-encoding"});
      }
      if (next.hostname() != url.hostname() || effective_port(next) != effective_port(url)) {
        remove_headers(headers, {"authorization", "cookie", "proxy-authorization", "www-authenticate"});
      }
      url = std::move(next);
      continue;
    }

    const CURLcode code = result.value_or(CURLE_OK);
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    if (!hop.published && pins.refused_lookup()) {
      fail(send_error("dns error: " + why));
    } else if (!hop.published) {
      fail(send_error(code == CURLE_OK ? "connection closed before the response head" : why));
    } else if (code != CURLE_OK) {
      st->finish_body(Error::client("error decoding response body: " + why));
    } else {
      st->finish_body(std::nullopt);
    }
    break;
  }
  {
    std::lock_guard lock(st->mutex);
    st->multi = nullptr;
  }
  curl_multi_cleanup(multi);
  wipe(headers);
  wipe(body);
  st->publish(std::unexpected(Error::canceled()));  // when nothing else was
  {
    std::lock_guard lock(st->mutex);
    if (!st->body_done) {
      st->body_done = true;
      st->body_error = st->cancel_error.value_or(abandoned());
    }
  }
  st->body_cv.notify_all();
}

}  // namespace

Transfer::Transfer(ClientBuilder client, Request request, RedirectCheck redirect_check,
                   std::shared_ptr<TransferSet> set, std::chrono::milliseconds idle_poll)
    : job_(Job{std::move(client), std::move(request), std::move(redirect_check), idle_poll}),
      set_(std::move(set)),
      // Allocated apart from its control block, so that the canceller's weak reference, which a
      // spent request keeps for as long as it stays in the table, holds no more than the block.
      state_(new State) {
  ensure_curl_initialised();
}

Transfer::~Transfer() {
  state_->cancel_now(abandoned());
  if (worker_.joinable()) worker_.join();
  if (set_) set_->remove(state_.get());
  if (job_) wipe(job_->request);  // never sent
}

std::optional<std::expected<Response, Error>> Transfer::poll(const std::shared_ptr<Waker>& waker) {
  std::unique_lock lock(state_->mutex);
  if (!state_->started) {
    state_->started = true;
    const bool canceled = state_->cancel;
    lock.unlock();
    if (canceled || (set_ && !set_->add(state_))) {
      state_->publish(std::unexpected(Error::canceled()));  // cancelled, or the app is quitting: nothing starts
    } else {
      worker_ = std::thread(run_transfer, state_, std::move(*job_));
      job_.reset();
    }
    lock.lock();
  }
  if (state_->outcome && !state_->outcome_taken) {
    state_->outcome_taken = true;
    auto out = std::move(*state_->outcome);
    lock.unlock();
    if (out) out->body = std::make_shared<StreamedBody>(shared_from_this(), state_);
    return out;
  }
  state_->waker = waker;
  return std::nullopt;
}

std::function<void()> Transfer::canceller() const {
  return [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->cancel_now(Error::canceled());
  };
}


bool TransferSet::add(const std::shared_ptr<Transfer::State>& state) {
  std::lock_guard lock(mutex_);
  if (canceled_) return false;
  running_.emplace(state.get(), state);
  return true;
}

void TransferSet::remove(const Transfer::State* state) {
  std::lock_guard lock(mutex_);
  running_.erase(state);
}

void TransferSet::cancel_all() {
  std::vector<std::shared_ptr<Transfer::State>> states;
  {
    std::lock_guard lock(mutex_);
    canceled_ = true;
    for (const auto& [key, state] : running_) states.push_back(state);
  }
  // Outside our lock, so that no other lock is ever taken under it.
  for (const auto& state : states) state->cancel_now(abandoned());
}

}  // namespace korvo::http_bridge
