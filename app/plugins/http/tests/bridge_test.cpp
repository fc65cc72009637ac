// The plugin end to end through the shell: loopback HTTPS server with a test CA, our DNS
// responder, and a proxy with basic credentials.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "common/destroyed_promptly.h"
#include "http_bridge/commands.h"
#include "support/bridge_fixture.h"

namespace korvo::testing {
namespace {

Reply ok(std::string body = "{}") { return Reply{200, "OK", {{"Content-Type", "application/json"}}, std::move(body)}; }

using test::expect_destroyed_promptly;

// Figures of this process: resident memory, mappings and threads from /proc/self, and the bytes
// the allocator has handed out and not had back.
struct ProcessFigures {
  long rss_kib = 0;
  long mappings = 0;
  long threads = 0;
  long heap_bytes = 0;
};

ProcessFigures process_figures() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++f.mappings;
  const struct mallinfo2 heap = mallinfo2();
  f.heap_bytes = static_cast<long>(heap.uordblks + heap.hblkhd);
  return f;
}

// Ids of this process's threads. A thread that an earlier test left to end on its own may still
// be in the list or may have gone.
std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stol(entry.path().filename().string()));
  }
  return ids;
}

std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
  return out << "rss " << f.rss_kib << " KiB, " << f.mappings << " mappings, " << f.threads << " threads, heap "
             << f.heap_bytes << " bytes";
}

TEST_F(BridgeTest, ForbiddenHeadersNeverReachServerAndAddedOnesDo) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  Json headers = Json::array({Json::array({"Cookie", "a=b"}), Json::array({"Sec-Fetch-Mode", "cors"}),
                              Json::array({"Proxy-Authorization", "Basic eA=="}), Json::array({"Origin", "https://evil.example"}),
                              Json::array({"Accept-Encoding", "gzip"}), Json::array({"Host", "evil.example"}),
                              Json::array({"X-Custom", "1"}), Json::array({"x-custom", "2"}), Json::array({"Range", "bytes=0-"}),
                              Json::array({"secret", "kept"})});
  auto rid = fetch_ok(client_config("POST", api("/v3/tokens", server), headers), scope_for(server));
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value()) << sent.error().dump();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v3/tokens");
  EXPECT_FALSE(req.has("cookie"));
  EXPECT_FALSE(req.has("sec-fetch-mode"));
  EXPECT_FALSE(req.has("proxy-authorization"));
  EXPECT_EQ(req.values("host"), std::vector<std::string>{"api.korvo.test:" + std::to_string(server.port())});
  EXPECT_EQ(req.values("origin"), std::vector<std::string>{"http://localhost:1420"});
  EXPECT_EQ(req.values("accept-encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(req.values("x-custom"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.values("secret"), std::vector<std::string>{"kept"});
  EXPECT_EQ(req.values("user-agent"), std::vector<std::string>{"http-bridge/2.2.0"});
  EXPECT_EQ(req.values("content-length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(req.body.empty());
}

TEST_F(BridgeTest, MethodsBodiesAndCallerUserAgent) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  struct Case {
    const char* method;
    Json data;
    std::string body;
    std::vector<std::string> content_length;
  };
  const Case cases[] = {
      {"post", nullptr, "", {}},                                 // extension method: nothing added
      {"PUT", nullptr, "", {"0"}},
      {"PATCH", nullptr, "", {}},
      {"DELETE", nullptr, "", {}},
      {"GET", Json::array({104, 105}), "hi", {"2"}},             // a GET may carry a body
      {"POST", Json::array({123, 125}), "{}", {"2"}},
  };
  for (const auto& c : cases) {
    Json extra = Json::object();
    if (!c.data.is_null()) extra["data"] = c.data;
    Json headers = Json::array({Json::array({"User-Agent", "korvo-ui/1"})});
    auto rid = fetch_ok(client_config(c.method, api("/m", server), headers, extra), scope_for(server));
    auto sent = call("fetch_send", rid_args(rid));
    ASSERT_TRUE(sent.has_value()) << c.method << sent.error().dump();
    auto req = server.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body) << c.method;
    EXPECT_EQ(req.values("content-length"), c.content_length) << c.method;
    EXPECT_EQ(req.values("user-agent"), std::vector<std::string>{"korvo-ui/1"});
    EXPECT_FALSE(req.has("content-type")) << c.method;
  }
}

TEST_F(BridgeTest, OpaqueWebviewOriginSendsNull) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  auto packaged = new_webview("korvo://localhost/index.html");
  auto rid = fetch_ok(client_config("GET", api("/", server)), scope_for(server), packaged);
  ASSERT_TRUE(call("fetch_send", rid_args(rid), {}, packaged).has_value());
  EXPECT_EQ(server.requests().back().values("origin"), std::vector<std::string>{"null"});

  auto unknown = new_webview(std::nullopt);
  rid = fetch_ok(client_config("GET", api("/", server)), scope_for(server), unknown);
  ASSERT_TRUE(call("fetch_send", rid_args(rid), {}, unknown).has_value());
  EXPECT_FALSE(server.requests().back().has("origin"));
}

TEST_F(BridgeTest, ResponseRecordHeadersAndBody) {
  HttpServer server(
      [](const RecordedRequest& r) {
        if (r.target == "/empty") return Reply{204, "No Content", {}, ""};
        if (r.target == "/odd") return Reply{299, "Whatever", {}, "x"};
        return Reply{404, "Nope", {{"Set-Cookie", "a=1"}, {"X-One", "1"}, {"Set-Cookie", "b=2"}}, R"({"message":"gone"})"};
      },
      &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/missing", server)), scope_for(server));
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value());
  Json reply = std::get<Json>(*sent);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "statusText", "headers", "url", "rid"}));
  EXPECT_EQ(reply["status"], 404);
  EXPECT_EQ(reply["statusText"], "Not Found");
  EXPECT_EQ(reply["url"], api("/missing", server));
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& h : reply["headers"]) {
    if (h[0] == "set-cookie") cookies.emplace_back(h[0], h[1]);
  }
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].second, "a=1");
  EXPECT_EQ(cookies[1].second, "b=2");
  // The two values sit next to each other.
  const auto& hs = reply["headers"];
  for (std::size_t i = 0; i < hs.size(); ++i) {
    if (hs[i][0] == "set-cookie") {
      EXPECT_EQ(hs[i + 1][0], "set-cookie");
      break;
    }
  }

  const auto body_rid = reply["rid"].get<std::uint32_t>();
  auto body = call("fetch_read_body", rid_args(body_rid));
  ASSERT_TRUE(body.has_value());
  auto bytes = std::get<std::vector<std::uint8_t>>(*body);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"message":"gone"})");
  EXPECT_EQ(rejection(call("fetch_read_body", rid_args(body_rid))),
            "The resource id " + std::to_string(body_rid) + " is invalid.");

  rid = fetch_ok(client_config("GET", api("/empty", server)), scope_for(server));
  reply = std::get<Json>(*call("fetch_send", rid_args(rid)));
  auto empty = call("fetch_read_body", rid_args(reply["rid"].get<std::uint32_t>()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(*empty).empty());

  rid = fetch_ok(client_config("GET", api("/odd", server)), scope_for(server));
  reply = std::get<Json>(*call("fetch_send", rid_args(rid)));
  EXPECT_EQ(reply["status"], 299);
  EXPECT_EQ(reply["statusText"], "");
}

TEST_F(BridgeTest, RedirectsFollowedCountedAndScopedOnEveryHop) {
  HttpServer other([](const RecordedRequest&) { return ok("other"); }, &test_pki());
  HttpServer server(
      [&other](const RecordedRequest& r) {
        if (r.target.starts_with("/hop/")) {
          int n = std::stoi(r.target.substr(5));
          std::string next = n <= 1 ? "/final" : "/hop/" + std::to_string(n - 1);
          return Reply{302, "Found", {{"Location", next}}, ""};
        }
        if (r.target == "/away") {
          return Reply{301, "Moved", {{"Location", "https://other.korvo.test:" + std::to_string(other.port()) + "/x"}}, ""};
        }
        if (r.target == "/plain") {
          return Reply{302, "Found", {{"Location", "http://api.korvo.test:" + std::to_string(other.port()) + "/x"}}, ""};
        }
        if (r.target == "/see-other") return Reply{303, "See Other", {{"Location", "/final"}}, ""};
        return ok("final");
      },
      &test_pki());
  auto scope = scope_for(server);

  auto rid = fetch_ok(client_config("GET", api("/hop/3", server)), scope);
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value()) << sent.error().dump();
  EXPECT_EQ(std::get<Json>(*sent)["url"], api("/final", server));
  EXPECT_EQ(std::get<Json>(*sent)["status"], 200);
  EXPECT_EQ(server.requests().size(), 4u);

  rid = fetch_ok(client_config("GET", api("/hop/1", server), Json::array(), {{"maxRedirections", 0}}), scope);
  sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<Json>(*sent)["status"], 302);
  EXPECT_EQ(std::get<Json>(*sent)["url"], api("/hop/1", server));

  rid = fetch_ok(client_config("GET", api("/hop/3", server), Json::array(), {{"maxRedirections", 2}}), scope);
  EXPECT_NE(rejection(call("fetch_send", rid_args(rid))).find("too many redirects"), std::string::npos);

  // Default limit: ten redirects are followed, the eleventh is refused.
  rid = fetch_ok(client_config("GET", api("/hop/10", server)), scope);
  EXPECT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  rid = fetch_ok(client_config("GET", api("/hop/11", server)), scope);
  EXPECT_NE(rejection(call("fetch_send", rid_args(rid))).find("too many redirects"), std::string::npos);

  // A redirect out of scope (another host, or plain http) is refused before it is requested.
  rid = fetch_ok(client_config("GET", api("/away", server)), scope);
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))),
            "url not allowed on the configured scope: https://other.korvo.test:" + std::to_string(other.port()) + "/x");
  rid = fetch_ok(client_config("GET", api("/plain", server)), scope);
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))),
            "url not allowed on the configured scope: http://api.korvo.test:" + std::to_string(other.port()) + "/x");
  EXPECT_EQ(other.connections(), 0);

  // 303 turns a POST into a GET without its body.
  rid = fetch_ok(client_config("POST", api("/see-other", server), Json::array(), {{"data", Json::array({1, 2})}}), scope);
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_TRUE(server.requests().back().body.empty());
}

TEST_F(BridgeTest, CookieSetByOneResponseIsSentWithTheNextFromAnyWebview) {
  HttpServer server(
      [](const RecordedRequest& r) {
        if (r.target == "/login") return Reply{200, "OK", {{"Set-Cookie", "sid=abc123; Path=/; Secure"}}, ""};
        return ok();
      },
      &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/login", server)), scope_for(server));
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());

  auto second = new_webview();
  rid = fetch_ok(client_config("GET", api("/me", server)), scope_for(server), second);
  ASSERT_TRUE(call("fetch_send", rid_args(rid), {}, second).has_value());
  EXPECT_EQ(server.requests().back().values("cookie"), std::vector<std::string>{"sid=abc123"});

  // A new app (a restart) starts with an empty store.
  make_app(test_pki().ca_pem);
  rid = fetch_ok(client_config("GET", api("/me", server)), scope_for(server));
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  EXPECT_FALSE(server.requests().back().has("cookie"));
}

TEST_F(BridgeTest, CancelOfStalledRequestAnswersAndFreesTheHandles) {
  HttpServer server([](const RecordedRequest&) {
    Reply r;
    r.stall = true;
    return r;
  }, &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/slow", server)), scope_for(server));
  auto send = start("fetch_send", rid_args(rid));
  // The cancel meets a request in flight.
  ASSERT_TRUE(server.wait_for_requests(1));

  auto cancelled = call("fetch_cancel", rid_args(rid));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(std::get<Json>(*cancelled).is_null());
  EXPECT_EQ(rejection(answer_of(send)), "Request canceled");

  const std::string gone = "The resource id " + std::to_string(rid) + " is invalid.";
  EXPECT_EQ(rejection(call("fetch_cancel", rid_args(rid))), gone);
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), gone);
  // The abandoned connection is closed.
  EXPECT_TRUE(server.wait_for_stalled_clients_gone(1));
}

TEST_F(BridgeTest, CancelDuringANameLookupThatNeverAnswers) {
  // A DNS server that takes queries and never answers, and a per-try time-out far beyond the
  // test's run: only the cancel can end this lookup.
  DnsResponder silent({}, "127.0.0.1", 0, /*silent=*/true);
  make_app(test_pki().ca_pem, http_bridge::DnsResolverOptions{silent.port(), hosts_file_.string(), std::chrono::hours(1)});

  shell::RawScope scope{"", {Json("https://api.korvo.test/*")}, {}};
  auto rid = fetch_ok(client_config("GET", "https://api.korvo.test/"), scope);
  auto send = start("fetch_send", rid_args(rid));
  ASSERT_TRUE(silent.wait_for_queries(1));  // the lookup is under way
  ASSERT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
  EXPECT_EQ(rejection(answer_of(send)), "Request canceled");
}

TEST_F(BridgeTest, ClosingTheWebviewEndsAPendingSend) {
  HttpServer server([](const RecordedRequest&) {
    Reply r;
    r.stall = true;
    return r;
  }, &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/slow", server)), scope_for(server));
  auto send = start("fetch_send", rid_args(rid));
  ASSERT_TRUE(server.wait_for_requests(1));
  webview_->close_resources();
  // The abort's sending half went with the table, and so did the request itself.
  EXPECT_EQ(rejection(answer_of(send)), "The resource id " + std::to_string(rid) + " is invalid.");
}

TEST_F(BridgeTest, HandleRulesOfSendAndCancel) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  auto scope = scope_for(server);
  // add_request stores sender, receiver and request in that order.
  auto rid = fetch_ok(client_config("GET", api("/", server)), scope);
  const auto sender = rid - 2, receiver = rid - 1;
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), "The resource id " + std::to_string(receiver) + " is invalid.");
  // Cancel after a finished send still answers null; a second cancel names the sender.
  EXPECT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
  EXPECT_EQ(rejection(call("fetch_cancel", rid_args(rid))), "The resource id " + std::to_string(sender) + " is invalid.");

  // Cancel before send: the send fails and nothing reaches the server. A cancelled send has
  // released its request (and joined anything it started) before it answers, so a connection it
  // made would be accepted before the next request's.
  const int connections_before = server.connections();
  rid = fetch_ok(client_config("GET", api("/", server)), scope);
  ASSERT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), "Request canceled");
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), "The resource id " + std::to_string(rid) + " is invalid.");
  const auto requests_before = server.requests().size();
  ASSERT_TRUE(call("fetch_send", rid_args(fetch_ok(client_config("GET", api("/after", server)), scope))).has_value());
  EXPECT_EQ(server.connections(), connections_before + 1);
  ASSERT_EQ(server.requests().size(), requests_before + 1);
  EXPECT_EQ(server.requests().back().target, "/after");

  // Ids of another handle type, and ids never handed out.
  for (std::uint32_t bad : {999u, sender}) {
    EXPECT_EQ(rejection(call("fetch_send", rid_args(bad))), "The resource id " + std::to_string(bad) + " is invalid.");
    EXPECT_EQ(rejection(call("fetch_read_body", rid_args(bad))), "The resource id " + std::to_string(bad) + " is invalid.");
  }
  EXPECT_TRUE(rejection(call("fetch_cancel", Json{{"rid", "7"}})).starts_with("invalid args `rid` for command `fetch_cancel`"));
  EXPECT_TRUE(rejection(call("fetch_cancel", Json::object())).starts_with("invalid args `rid` for command `fetch_cancel`"));
}

TEST_F(BridgeTest, CancelBeforeSendFailsTheSendEveryTime) {
  // A data URL's response is ready at once, so a send that looked at it before its fired abort
  // signal would answer it.
  for (int i = 0; i < 200; ++i) {
    auto rid = fetch_ok(client_config("GET", "data:text/plain,x"), {});
    ASSERT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
    ASSERT_EQ(rejection(call("fetch_send", rid_args(rid))), "Request canceled") << "round " << i;
  }
}

// A request pending until its send is woken, then ended "Canceled" at its next look, as a
// transfer is once its worker has seen the cancel. Only the abort signal wakes the send, so a
// second look means the send looked at the request before the signal.
class CanceledOnNextLook final : public http_bridge::RequestFuture {
 public:
  struct Looks {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  explicit CanceledOnNextLook(std::shared_ptr<Looks> looks) : looks_(std::move(looks)) {}
  std::optional<std::expected<http_bridge::Response, http_bridge::Error>> poll(
      const std::shared_ptr<http_bridge::Waker>&) override {
    int count;
    {
      std::lock_guard lock(looks_->mutex);
      count = ++looks_->count;
    }
    looks_->changed.notify_all();
    if (count == 1) return std::nullopt;
    return std::unexpected(http_bridge::Error::canceled());
  }

 private:
  std::shared_ptr<Looks> looks_;
};

TEST_F(BridgeTest, CancelledSendLeavesNoHandleWhicheverSideItSawFirst) {
  // The send draws which side it looks at first; rounds go on until each order has come often.
  int abort_first = 0, canceled_first = 0;
  for (int round = 0; round < 400 && (abort_first < 10 || canceled_first < 10); ++round) {
    auto looks = std::make_shared<CanceledOnNextLook::Looks>();
    std::uint32_t rid;
    {
      auto table = webview_->resources().lock();
      rid = http_bridge::add_request(*table, std::make_unique<CanceledOnNextLook>(looks));
    }
    auto send = start("fetch_send", rid_args(rid));
    {
      // The send has looked once and waits.
      std::unique_lock lock(looks->mutex);
      ASSERT_TRUE(wait_until(looks->changed, lock, [&] { return looks->count == 1; })) << "round " << round;
    }
    ASSERT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
    ASSERT_EQ(rejection(answer_of(send)), "Request canceled") << "round " << round;
    {
      std::lock_guard lock(looks->mutex);
      ++(looks->count == 1 ? abort_first : canceled_first);
    }
    // Sender, receiver and request have all left the table.
    for (std::uint32_t id : {rid - 2, rid - 1, rid}) {
      EXPECT_FALSE(webview_->resources().lock()->contains(id)) << "id " << id << " of " << rid << ", round " << round;
    }
    const std::string gone = "The resource id " + std::to_string(rid) + " is invalid.";
    ASSERT_EQ(rejection(call("fetch_cancel", rid_args(rid))), gone) << "round " << round;
    ASSERT_EQ(rejection(call("fetch_send", rid_args(rid))), gone) << "round " << round;
  }
  EXPECT_GE(abort_first, 10);
  EXPECT_GE(canceled_first, 10);
}

TEST_F(BridgeTest, ResponseDroppedUnreadClosesItsConnection) {
  // The head fails the send (a value that is not UTF-8) while its body is still to come: the
  // response is dropped unread, and its connection must go with it.
  HttpServer server(
      [](const RecordedRequest&) {
        Reply r{200, "OK", {{"X-Bad", "ab\xFF"}}, ""};
        r.stall_body = true;
        return r;
      },
      &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/", server)), scope_for(server));
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_TRUE(server.wait_for_stalled_clients_gone(1));
}

TEST_F(BridgeTest, QuitEndsAStalledSendAndAStalledBodyRead) {
  HttpServer server(
      [](const RecordedRequest& r) {
        Reply reply;
        if (r.target == "/head-only") {
          reply.stall_body = true;
        } else {
          reply.stall = true;
        }
        return reply;
      },
      &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/head-only", server)), scope_for(server));
  auto head = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(head.has_value());
  auto read = start("fetch_read_body", rid_args(std::get<Json>(*head)["rid"].get<std::uint32_t>()));

  rid = fetch_ok(client_config("GET", api("/no-answer", server)), scope_for(server));
  auto send = start("fetch_send", rid_args(rid));
  ASSERT_TRUE(server.wait_for_requests(2));

  // The web view stays open: quitting alone must end both commands and close both connections.
  expect_destroyed_promptly(std::move(app_));
  EXPECT_EQ(rejection(answer_of(send)), "Request canceled");
  EXPECT_FALSE(answer_of(read).has_value());
  EXPECT_TRUE(server.wait_for_stalled_clients_gone(2));
}

TEST_F(BridgeTest, CancelAfterTheHeadEndsTheBodyAndFreesItsConnectionAndThreads) {
  HttpServer server(
      [](const RecordedRequest& r) {
        if (r.target == "/whole") return ok("whole");
        Reply reply;
        reply.stall_body = true;  // the head, then nothing
        return reply;
      },
      &test_pki());
  app_->runtime().wait_idle();
  const std::set<long> threads_before = thread_ids();
  const auto invalid = [](std::uint32_t id) { return "The resource id " + std::to_string(id) + " is invalid."; };

  int gone = 0;
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "cancel while the body is read" : "cancel before the body is read");
    // The cancel names the request's handle, the read the response's.
    const auto rid = fetch_ok(client_config("GET", api("/head-only", server)), scope_for(server));
    auto head = call("fetch_send", rid_args(rid));
    ASSERT_TRUE(head.has_value()) << head.error().dump();
    const auto body_rid = std::get<Json>(*head)["rid"].get<std::uint32_t>();
    std::future<InvokeResult> read;
    if (read_first) {
      read = start("fetch_read_body", rid_args(body_rid));
      // The read has taken its response and waits for the body.
      ASSERT_TRUE(wait_until_taken(body_rid));
    }
    auto cancelled = call("fetch_cancel", rid_args(rid));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(std::get<Json>(*cancelled).is_null());
    // The connection goes with the cancel, whether or not a read waits.
    EXPECT_TRUE(server.wait_for_stalled_clients_gone(++gone));
    if (!read_first) read = start("fetch_read_body", rid_args(body_rid));
    EXPECT_EQ(rejection(answer_of(read)), "Request canceled");

    EXPECT_EQ(rejection(call("fetch_read_body", rid_args(body_rid))), invalid(body_rid));
    EXPECT_EQ(rejection(call("fetch_cancel", rid_args(rid))), invalid(rid - 2));  // its abort sender
  }

  // A cancel after the body was read changes nothing.
  const auto rid = fetch_ok(client_config("GET", api("/whole", server)), scope_for(server));
  auto head = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(head.has_value());
  auto body = call("fetch_read_body", rid_args(std::get<Json>(*head)["rid"].get<std::uint32_t>()));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(*body), (std::vector<std::uint8_t>{'w', 'h', 'o', 'l', 'e'}));
  EXPECT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());

  // No command task and no transfer worker is left behind: every thread started since is gone.
  app_->runtime().wait_idle();
  server.wait_idle();
  const std::set<long> threads_after = thread_ids();
  EXPECT_TRUE(std::includes(threads_before.begin(), threads_before.end(), threads_after.begin(), threads_after.end()))
      << threads_after.size() << " threads, " << threads_before.size() << " before";
}

TEST_F(BridgeTest, CancelWakesTheTransferWhateverWaitsForIt) {
  // Each request follows a redirect on a connection kept open, so that the engine has no timer of
  // its own left (a new connection arms one for its first moments): only the cancel's wake-up, or
  // the worker's idle poll an hour away, can end the worker's wait.
  HttpServer server(
      [](const RecordedRequest& r) {
        Reply reply;
        if (r.target.starts_with("/via/")) {
          reply = Reply{302, "Found", {{"Location", r.target.substr(4)}}, ""};
          reply.keep_alive = true;
        } else if (r.target == "/no-head") {
          reply.stall = true;
        } else {
          reply.stall_body = true;
        }
        return reply;
      },
      &test_pki());
  enum class Waits { Send, Read, Nobody };
  struct Case {
    const char* what;
    const char* path;
    Waits waits;
  };
  const Case cases[] = {
      {"a send waits for the head", "/via/no-head", Waits::Send},
      {"a read waits for the body", "/via/head-only", Waits::Read},
      {"the body is not read yet", "/via/head-only", Waits::Nobody},
  };
  int gone = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server.requests().size();
    const auto rid = fetch_ok(client_config("GET", api(c.path, server)), scope_for(server));
    auto send = start("fetch_send", rid_args(rid));
    std::future<InvokeResult> waiting;  // the command the cancel ends
    std::uint32_t body_rid = 0;
    if (c.waits == Waits::Send) {
      ASSERT_TRUE(server.wait_for_requests(before + 2));
      waiting = std::move(send);
    } else {
      auto head = answer_of(send);
      ASSERT_TRUE(head.has_value()) << head.error().dump();
      body_rid = std::get<Json>(*head)["rid"].get<std::uint32_t>();
      if (c.waits == Waits::Read) {
        waiting = start("fetch_read_body", rid_args(body_rid));
        ASSERT_TRUE(wait_until_taken(body_rid));
      }
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    ASSERT_EQ(requests[before + 1].connection, requests[before].connection) << "the connection was not reused";

    ASSERT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
    // The cancel alone ends the transfer, which closes its connection.
    if (!server.wait_for_stalled_clients_gone(++gone)) {
      ADD_FAILURE() << c.what << ": the cancel did not wake the transfer";
      std::abort();  // its worker would hold up the quit for as long
    }
    if (c.waits == Waits::Nobody) waiting = start("fetch_read_body", rid_args(body_rid));
    EXPECT_EQ(rejection(answer_of(waiting)), "Request canceled");
  }
}

TEST_F(BridgeTest, CancelDuringATlsHandshakeThatNeverCompletes) {
  // Takes the connection and never answers the handshake.
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0, left = 0;
  ConnectionAcceptor silent;
  silent.start("127.0.0.1", [&](int fd) {
    {
      std::lock_guard lock(mutex);
      ++connected;
    }
    changed.notify_all();
    const bool peer_left = wait_for_peer_close(fd, silent.stop_fd());
    ::close(fd);
    if (!peer_left) return;
    {
      std::lock_guard lock(mutex);
      ++left;
    }
    changed.notify_all();
  });
  const std::string url = "https://api.korvo.test:" + std::to_string(silent.port()) + "/";
  auto rid = fetch_ok(client_config("GET", url), shell::RawScope{"", {Json(url + "*")}, {}});
  auto send = start("fetch_send", rid_args(rid));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(wait_until(changed, lock, [&] { return connected == 1; }));
  lock.unlock();

  ASSERT_TRUE(call("fetch_cancel", rid_args(rid)).has_value());
  EXPECT_EQ(rejection(answer_of(send)), "Request canceled");
  lock.lock();
  EXPECT_TRUE(wait_until(changed, lock, [&] { return left == 1; }));
}

TEST_F(BridgeTest, HeaderValueThatIsNotUtf8FailsTheSend) {
  HttpServer server([](const RecordedRequest&) { return Reply{200, "OK", {{"X-Bad", "ab\xFF"}}, ""}; }, &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/", server)), scope_for(server));
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(rejection(call("fetch_send", rid_args(rid))), "The resource id " + std::to_string(rid - 1) + " is invalid.");
}

TEST_F(BridgeTest, FetchRefusalsWithExactTexts) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  auto scope = scope_for(server);
  struct Case {
    Json args;
    std::string text;
  };
  const std::string port = std::to_string(server.port());
  const Case cases[] = {
      {client_config("GET", "ftp://api.korvo.test/x"), "scheme ftp not supported"},
      {client_config("GET", "HTTPS://other.korvo.test:" + port + "/x"),
       "url not allowed on the configured scope: https://other.korvo.test:" + port + "/x"},
      {client_config("GET", "http://api.korvo.test:" + port + "/x"),
       "url not allowed on the configured scope: http://api.korvo.test:" + port + "/x"},
      {client_config("GET", "https://api.korvo.test:hunter2@other.korvo.test:" + port + "/x"),
       "url not allowed on the configured scope: https://api.korvo.test:***@other.korvo.test:" + port + "/x"},
      {client_config("GE T", api("/", server)), "invalid HTTP method"},
      {client_config("", api("/", server)), "invalid HTTP method"},
      {client_config("GET", api("/", server), Json::array({Json::array({"bad name", "x"})})), "invalid HTTP header name"},
      {client_config("GET", api("/", server), Json::array({Json::array({"X-Split", "a\nb"})})), "failed to parse header value"},
      // An earlier step hides later ones: the header is reported, not the scheme.
      {client_config("GET", "ftp://x/", Json::array({Json::array({"", "x"})})), "invalid HTTP header name"},
      {client_config("GET", "data:text/plain;base64,%%%"), "failed to decode data url into bytes"},
      {client_config("GET", "data:text/plain"), "failed to process data url"},
      {Json{{"clientConfig", {{"method", "GET"}, {"url", api("/", server)}}}},
       "invalid args `clientConfig` for command `fetch`: missing field `headers`"},
      {Json::object(), "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig"},
      {client_config("GET", api("/", server), Json::array(), {{"proxy", {{"all", "http://[::1"}}}}),
       "builder error: invalid proxy URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(call("fetch", c.args, scope)), c.text) << c.args.dump();

  // A Cookie header with a line feed is only dropped.
  EXPECT_TRUE(call("fetch", client_config("GET", api("/", server), Json::array({Json::array({"Cookie", "a\nb"})})), scope)
                  .has_value());
  EXPECT_EQ(rejection(call("Fetch", client_config("GET", api("/", server)), scope)), "Command plugin:http|Fetch not found");
  // No scope entries: nothing is admitted.
  EXPECT_EQ(rejection(call("fetch", client_config("GET", api("/", server)))),
            "url not allowed on the configured scope: " + api("/", server));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(BridgeTest, DataUrlAnsweredLocallyWithoutScope) {
  auto rid = fetch_ok(client_config("GET", "data:text/plain;base64,SGVsbG8="), {});
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value());
  Json reply = std::get<Json>(*sent);
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["statusText"], "OK");
  EXPECT_EQ(reply["headers"], Json::array({Json::array({"content-type", "text/plain"})}));
  EXPECT_EQ(reply["url"], "http://no.url.provided.local/");
  auto body = std::get<std::vector<std::uint8_t>>(*call("fetch_read_body", rid_args(reply["rid"].get<std::uint32_t>())));
  EXPECT_EQ(std::string(body.begin(), body.end()), "Hello");

  rid = fetch_ok(client_config("GET", "data:,a%20b"), {});
  reply = std::get<Json>(*call("fetch_send", rid_args(rid)));
  EXPECT_EQ(reply["headers"][0][1], "text/plain;charset=US-ASCII");
}

TEST_F(BridgeTest, TlsVerificationStaysOn) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  make_app(TestPki::make({"api.korvo.test"}).ca_pem);  // another CA
  auto rid = fetch_ok(client_config("GET", api("/", server)), scope_for(server));
  auto text = rejection(call("fetch_send", rid_args(rid)));
  EXPECT_TRUE(text.starts_with("error sending request for url (" + api("/", server) + "): ")) << text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BridgeTest, TlsCertificateMustNameTheHost) {
  // A trusted CA whose certificate names other.korvo.test only, served for api.korvo.test too.
  const TestPki other_name = TestPki::make({"other.korvo.test"});
  make_app(test_pki().ca_pem + other_name.ca_pem);
  HttpServer server([](const RecordedRequest&) { return ok(); }, &other_name);
  const std::string port = std::to_string(server.port());
  shell::RawScope scope{"", {Json("https://*.korvo.test:" + port + "/*")}, {}};

  // The name it was issued for: the chain is trusted.
  auto rid = fetch_ok(client_config("GET", "https://other.korvo.test:" + port + "/"), scope);
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value()) << sent.error().dump();
  EXPECT_EQ(std::get<Json>(*sent)["status"], 200);
  ASSERT_EQ(server.requests().size(), 1u);

  // Another name on the same server: the handshake fails on the name, and no request is sent.
  const std::string url = "https://api.korvo.test:" + port + "/";
  rid = fetch_ok(client_config("GET", url), scope);
  auto text = rejection(call("fetch_send", rid_args(rid)));
  EXPECT_TRUE(text.starts_with("error sending request for url (" + url + "): ")) << text;
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(BridgeTest, NamesResolvedOnlyThroughTheFixedServer) {
  HttpServer server([](const RecordedRequest&) { return ok(); }, &test_pki());
  const std::string port = std::to_string(server.port());
  shell::RawScope scope{"", {Json("https://*.korvo.test:" + port + "/*"), Json("https://localhost:" + port + "/*")}, {}};

  // Unknown to our server: fails after asking it (A, then AAAA), and nothing is contacted.
  auto rid = fetch_ok(client_config("GET", "https://unknown.korvo.test:" + port + "/"), scope);
  auto text = rejection(call("fetch_send", rid_args(rid)));
  EXPECT_NE(text.find("dns error"), std::string::npos) << text;
  // "localhost" is in the system's hosts file, but not in ours and not on our server.
  rid = fetch_ok(client_config("GET", "https://localhost:" + port + "/"), scope);
  EXPECT_NE(rejection(call("fetch_send", rid_args(rid))).find("dns error"), std::string::npos);
  EXPECT_EQ(server.connections(), 0);

  // Our hosts file answers without a query.
  rid = fetch_ok(client_config("GET", "https://hosts-only.korvo.test:" + port + "/"), scope);
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());

  // Each request does its own lookup.
  for (int i = 0; i < 2; ++i) {
    rid = fetch_ok(client_config("GET", api("/", server)), scope);
    ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  }
  std::vector<std::pair<std::string, int>> asked;
  for (const auto& q : dns_.queries()) asked.emplace_back(q.name, q.type);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {"unknown.korvo.test", 1}, {"unknown.korvo.test", 28}, {"localhost", 1}, {"localhost", 28},
                       {"api.korvo.test", 1}, {"api.korvo.test", 1}}));
}

TEST_F(BridgeTest, ProxyWithBasicAuthAndExclusions) {
  HttpServer server([](const RecordedRequest&) { return ok("via"); }, &test_pki());
  HttpServer plain([](const RecordedRequest&) { return ok("plain"); }, nullptr);
  ProxyServer proxy("korvo", "s3cret");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  shell::RawScope scope{"", {Json("https://*.korvo.test:*/*"), Json("http://*.korvo.test:*/*")}, {}};

  // Environment proxy settings are never used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto rid = fetch_ok(client_config("GET", api("/direct", server)), scope);
  EXPECT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(proxy.log().empty());

  Json https_proxy = {{"https", {{"url", proxy_url}, {"basicAuth", {{"username", "korvo"}, {"password", "s3cret"}}},
                                 {"noProxy", "other.korvo.test"}}}};
  rid = fetch_ok(client_config("GET", api("/tunnelled", server), Json::array(), {{"proxy", https_proxy}}), scope);
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value()) << sent.error().dump();
  ASSERT_EQ(proxy.log().size(), 1u);
  EXPECT_EQ(proxy.log()[0].method, "CONNECT");
  EXPECT_EQ(proxy.log()[0].target, "api.korvo.test:" + std::to_string(server.port()));
  EXPECT_TRUE(proxy.log()[0].authorized);
  EXPECT_FALSE(server.requests().back().has("proxy-authorization"));

  // Excluded host and http URLs bypass an https proxy.
  rid = fetch_ok(client_config("GET", "https://other.korvo.test:" + std::to_string(server.port()) + "/", Json::array(),
                               {{"proxy", https_proxy}}),
                 scope);
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  rid = fetch_ok(client_config("GET", "http://api.korvo.test:" + std::to_string(plain.port()) + "/", Json::array(),
                               {{"proxy", https_proxy}}),
                 scope);
  ASSERT_TRUE(call("fetch_send", rid_args(rid)).has_value());
  EXPECT_EQ(proxy.log().size(), 1u);

  // An "all" proxy carries http requests in absolute form.
  Json all_proxy = {{"all", {{"url", proxy_url}, {"basicAuth", {{"username", "korvo"}, {"password", "s3cret"}}}}}};
  rid = fetch_ok(client_config("GET", "http://api.korvo.test:" + std::to_string(plain.port()) + "/p", Json::array(),
                               {{"proxy", all_proxy}}),
                 scope);
  sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(proxy.log().size(), 2u);
  EXPECT_EQ(proxy.log()[1].method, "GET");
  EXPECT_TRUE(proxy.log()[1].authorized);
  EXPECT_EQ(plain.requests().back().target, "/p");

  // Wrong credentials: the proxy's refusal comes back.
  Json wrong = {{"all", {{"url", proxy_url}, {"basicAuth", {{"username", "korvo"}, {"password", "nope"}}}}}};
  rid = fetch_ok(client_config("GET", "http://api.korvo.test:" + std::to_string(plain.port()) + "/p", Json::array(),
                               {{"proxy", wrong}}),
                 scope);
  sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<Json>(*sent)["status"], 407);
  EXPECT_FALSE(proxy.log().back().authorized);
}

TEST_F(BridgeTest, SendAnswersAtTheHeadAndTheBodyStreamsAfter) {
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpServer server(
      [&](const RecordedRequest&) {
        Reply r = ok(big);
        r.body_gate = gate_future;
        return r;
      },
      &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/big", server)), scope_for(server));
  // The server holds the body back until after the send has answered.
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<Json>(*sent)["status"], 200);
  gate.set_value();
  // Larger than what is buffered before the transfer pauses for a reader (whether the read comes
  // before or after that pause is left to chance here: ReaderWakesATransferPausedOnItsUnreadBody
  // makes it come after).
  auto body = call("fetch_read_body", rid_args(std::get<Json>(*sent)["rid"].get<std::uint32_t>()));
  ASSERT_TRUE(body.has_value());
  const auto& bytes = std::get<std::vector<std::uint8_t>>(*body);
  ASSERT_EQ(bytes.size(), big.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), big.begin()));
}

TEST_F(BridgeTest, ReaderWakesATransferPausedOnItsUnreadBody) {
  // A transfer keeps up to 1 MiB of body unread, then pauses until a reader comes. The server sends
  // that much first and the rest only once the client has taken it all in, so that the rest meets
  // a full buffer and no reader. A paused transfer watches neither its connection nor a timer of
  // the engine, once the request follows a redirect on a connection kept open (a new connection
  // arms a timer for its first moments, which would end the wait on its own): only the reader's
  // wake-up, or the idle poll an hour away, resumes it.
  constexpr std::size_t kKeptUnread = 1 << 20;
  std::string big(kKeptUnread + 1000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  HttpServer server(
      [&](const RecordedRequest& r) {
        if (r.target == "/via/big") {
          Reply reply{302, "Found", {{"Location", "/big"}}, ""};
          reply.keep_alive = true;
          return reply;
        }
        Reply reply = ok(big);
        reply.body_first_part = kKeptUnread;
        return reply;
      },
      &test_pki());
  auto rid = fetch_ok(client_config("GET", api("/via/big", server)), scope_for(server));
  auto sent = call("fetch_send", rid_args(rid));
  ASSERT_TRUE(sent.has_value()) << sent.error().dump();
  ASSERT_TRUE(server.wait_for_split_bodies_read(1)) << "the client did not take in the whole body";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].connection, requests[0].connection) << "the connection was not reused";

  auto read = start("fetch_read_body", rid_args(std::get<Json>(*sent)["rid"].get<std::uint32_t>()));
  if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader did not wake the transfer paused on its unread body";
    return;  // quitting ends the transfer, and the read with it
  }
  auto body = read.get();
  ASSERT_TRUE(body.has_value()) << body.error().dump();
  const auto& bytes = std::get<std::vector<std::uint8_t>>(*body);
  ASSERT_EQ(bytes.size(), big.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), big.begin()));
}

TEST_F(BridgeTest, SpentRequestsGiveBackTheirThreadsMappingsAndMemory) {
  // The provider is polled for hours: every finished request (sent, body read) must leave only its
  // small table entries behind, not its worker thread, resolver or request copy. Each request
  // goes through several threads, so a loaded machine makes it slow: the run is a few hundred
  // requests, enough for what one request keeps to show in the figures per request.
  HttpServer server([](const RecordedRequest&) { return ok(R"({"expired":true})"); }, nullptr);
  const std::string url = "http://api.korvo.test:" + std::to_string(server.port()) + "/v3/me";
  shell::RawScope scope{"", {Json(url)}, {}};
  const Json headers = Json::array({Json::array({"Authorization", "Bearer 0123456789abcdef0123456789abcdef"})});
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto rid = fetch_ok(client_config("GET", url, headers), scope);
      auto sent = call("fetch_send", rid_args(rid));
      ASSERT_TRUE(sent.has_value()) << sent.error().dump();
      auto body = call("fetch_read_body", rid_args(std::get<Json>(*sent)["rid"].get<std::uint32_t>()));
      ASSERT_TRUE(body.has_value());
      server.clear_requests();
    }
  };
  // Figures are taken with every command task and every serving thread of the server ended.
  auto settled_figures = [&] {
    app_->runtime().wait_idle();
    server.wait_idle();
    return process_figures();
  };
  constexpr int kWarmUp = 100;
  constexpr int kRun = 500;
  run(kWarmUp);  // allocator arenas and caches reach their working size
  const ProcessFigures before = settled_figures();
  run(kRun);
  const ProcessFigures after = settled_figures();
  const auto per_request = [&](long ProcessFigures::*figure) {
    return static_cast<double>(after.*figure - before.*figure) / kRun;
  };
  std::cout << "after " << kWarmUp << " requests: " << before << "\nafter " << kWarmUp + kRun << " requests: " << after
            << "\nper request: " << per_request(&ProcessFigures::heap_bytes) << " heap bytes, "
            << per_request(&ProcessFigures::rss_kib) << " KiB resident, "
            << per_request(&ProcessFigures::mappings) << " mappings" << std::endl;
  // A kept worker is a thread, or once ended its stack and guard page: two mappings a request. The
  // mapping bound leaves room for allocator noise only.
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_LE(per_request(&ProcessFigures::mappings), 0.05);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizers hold memory on purpose
  // The table entries of a spent request take some 0.7 KiB of heap; a copy of the request kept
  // with them takes as much again.
  EXPECT_LE(per_request(&ProcessFigures::heap_bytes), 1024);
  EXPECT_LE(per_request(&ProcessFigures::rss_kib), 4);
#endif
}

TEST_F(BridgeTest, ConnectTimeoutEndsAHandshakeThatNeverCompletes) {
  // Accepts TCP (the kernel does) but never answers the TLS handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string url = "https://api.korvo.test:" + std::to_string(ntohs(sa.sin_port)) + "/";
  shell::RawScope scope{"", {Json(url + "*")}, {}};
  auto rid = fetch_ok(client_config("GET", url, Json::array(), {{"connectTimeout", 300}}), scope);
  auto text = rejection(call("fetch_send", rid_args(rid)));
  EXPECT_TRUE(text.starts_with("error sending request for url (" + url + "): ")) << text;
  ::close(fd);
}

}  // namespace
}  // namespace korvo::testing
