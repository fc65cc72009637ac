#pragma once
// The plugin "http" in a shell app with one fake web view, a test CA, a DNS responder that knows
// the test names, and a scope admitting https://api.korvo.test:<port>/*.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_bridge/dns_resolver.h"
#include "http_bridge/plugin.h"
#include "shell/app.h"
#include "test_servers.h"

namespace korvo::testing {

using shell::InvokeResult;
using shell::Json;

// The transfers' idle poll here: far beyond every bound of these tests, so that a worker that a
// cancel, a reader or quitting failed to wake hangs its test instead of answering a second late.
inline constexpr std::chrono::milliseconds kIdlePollBeyondBounds = std::chrono::hours(1);

inline const TestPki& test_pki() {
  static const TestPki pki = TestPki::make({"api.korvo.test", "other.korvo.test", "hosts-only.korvo.test"});
  return pki;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_file_ = std::filesystem::temp_directory_path() /
                  ("korvo-http-hosts-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(hosts_file_) << "127.0.0.1 hosts-only.korvo.test\n";
    make_app(test_pki().ca_pem);
  }
  void TearDown() override {
    app_.reset();
    webview_.reset();
    std::filesystem::remove(hosts_file_);
  }

  // `dns`: the resolver's settings; by default our responder and hosts file.
  void make_app(std::optional<std::string> trust_anchors,
                std::optional<http_bridge::DnsResolverOptions> dns = std::nullopt) {
    webview_.reset();
    app_.reset();
    app_ = std::make_unique<shell::App>();
    auto hook = http_bridge::create_dns_resolver(
        {*IpAddress::parse("127.0.0.1")}, dns.value_or(http_bridge::DnsResolverOptions{dns_.port(), hosts_file_.string()}));
    app_->register_plugin(
        http_bridge::init_with_config(hook, http_bridge::BridgeOptions{std::move(trust_anchors), kIdlePollBeyondBounds}));
    ASSERT_TRUE(app_->setup().has_value());
    webview_ = new_webview();
  }

  std::shared_ptr<shell::Webview> new_webview(std::optional<std::string> url = "http://localhost:1420/index.html") {
    return std::make_shared<shell::Webview>("main", std::move(url));
  }

  std::string api(const std::string& path, const HttpServer& server) const {
    return "https://api.korvo.test:" + std::to_string(server.port()) + path;
  }

  shell::RawScope scope_for(const HttpServer& server) const {
    return shell::RawScope{"", {Json::object({{"url", api("/*", server)}})}, {}};
  }

  InvokeResult call(const std::string& command, Json args, const shell::RawScope& scope = {},
                    std::shared_ptr<shell::Webview> webview = nullptr) {
    std::promise<InvokeResult> done;
    auto future = done.get_future();
    app_->invoke("plugin:http|" + command, std::move(args), webview ? webview : webview_, scope, {},
                 [&done](InvokeResult r) { done.set_value(std::move(r)); });
    // Guard against a hang only; no timing is asserted.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      std::abort();
    }
    return future.get();
  }

  static Json client_config(const std::string& method, const std::string& url, Json headers = Json::array(),
                            Json extra = Json::object()) {
    Json c = {{"method", method}, {"url", url}, {"headers", std::move(headers)}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return Json{{"clientConfig", std::move(c)}};
  }

  // fetch; expects success and returns the rid.
  std::uint32_t fetch_ok(Json args, const shell::RawScope& scope, std::shared_ptr<shell::Webview> webview = nullptr) {
    auto r = call("fetch", std::move(args), scope, webview);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
    if (!r) return 0;
    return std::get<Json>(*r).get<std::uint32_t>();
  }

  static std::string rejection(const InvokeResult& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return "<resolved>";
    EXPECT_TRUE(r.error().is_string()) << r.error().dump();
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
  }

  static Json rid_args(std::uint32_t rid) { return Json{{"rid", rid}}; }

  // Starts a command without waiting; the returned future holds its answer.
  std::future<InvokeResult> start(const std::string& command, Json args, const shell::RawScope& scope = {}) {
    auto done = std::make_shared<std::promise<InvokeResult>>();
    auto answer = done->get_future();
    app_->invoke("plugin:http|" + command, std::move(args), webview_, scope, {},
                 [done](InvokeResult r) { done->set_value(std::move(r)); });
    return answer;
  }

  // A started command's answer; fails (and stops the run) if it never comes.
  static InvokeResult answer_of(std::future<InvokeResult>& answer) {
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();
    }
    return answer.get();
  }

  // Waits until a command has taken `rid` out of the web view's table; false on a hang. The table
  // has no event of its own, so it is looked at again each millisecond.
  bool wait_until_taken(std::uint32_t rid) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (webview_->resources().lock()->contains(rid)) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  DnsResponder dns_{{{"api.korvo.test", {{"127.0.0.1"}, {"::1"}}},
                     {"other.korvo.test", {{"127.0.0.1"}, {}}},
                     {"v6only.korvo.test", {{}, {"::1"}}}}};
  std::filesystem::path hosts_file_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<shell::Webview> webview_;
};

}  // namespace korvo::testing
