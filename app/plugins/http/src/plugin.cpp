#include "http_bridge/plugin.h"

#include "http_bridge/commands.h"
#include "shell/arguments.h"

namespace korvo::http_bridge {
namespace {

shell::Json rejection(const Error& e) { return shell::Json(e.text); }

class HttpPlugin final : public shell::Plugin {
 public:
  HttpPlugin(std::optional<HttpClientHook> hook, BridgeOptions options)
      : hook_(std::move(hook)), options_(std::move(options)) {}

  std::string_view name() const override { return "http"; }

  std::expected<void, std::string> setup(shell::App& app) override {
    auto state = std::make_shared<Http>();
    state->cookie_store = std::make_shared<CookieStore>();
    state->hook = hook_;
    state->trust_anchors_pem = options_.trust_anchors_pem;
    state->transfer_idle_poll = options_.transfer_idle_poll;
    // Quitting must not wait for a stalled send or body read.
    app.runtime().add_cancel_hook([transfers = state->transfers] { transfers->cancel_all(); });
    app.state().manage(std::move(state));
    return {};
  }

  bool on_command(std::string_view command, shell::Invoke& invoke) override {
    if (command == "fetch") {
      spawn(invoke, &HttpPlugin::run_fetch);
    } else if (command == "fetch_send") {
      spawn(invoke, &HttpPlugin::run_fetch_send);
    } else if (command == "fetch_read_body") {
      spawn(invoke, &HttpPlugin::run_fetch_read_body);
    } else if (command == "fetch_cancel") {
      auto rid = shell::read_u32_argument(invoke.arguments, "fetch_cancel", "rid");
      if (!rid) {
        invoke.reject(shell::Json(rid.error().text));
        return true;
      }
      auto done = fetch_cancel(*invoke.webview, *rid);
      if (done) {
        invoke.resolve(shell::Json(nullptr));
      } else {
        invoke.reject(rejection(done.error()));
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  using Runner = void (*)(shell::Invoke&);

  static void spawn(shell::Invoke& invoke, Runner run) {
    shell::App* app = invoke.app;
    app->runtime().spawn([call = std::move(invoke), run]() mutable { run(call); });
  }

  static void run_fetch(shell::Invoke& call) {
    auto state = call.app->state().try_get<Http>();
    if (!state) {
      call.reject(shell::Json("state not managed for field `state` on command `fetch`"));
      return;
    }
    const shell::Json* raw = shell::find_argument(call.arguments, "clientConfig");
    if (raw == nullptr) {
      call.reject(shell::Json(
          shell::ShellError::invalid_args("fetch", "clientConfig", "command fetch missing required key clientConfig")
              .text));
      return;
    }
    auto config = read_client_config(*raw);
    if (!config) {
      call.reject(shell::Json(shell::ShellError::invalid_args("fetch", "clientConfig", config.error()).text));
      return;
    }
    shell::EntryReader<Entry> reader = &read_entry;
    auto command_scope = call.app->scopes().resolve<Entry>(call.command_scope, reader);
    if (!command_scope) {
      call.reject(shell::Json(command_scope.error().text));
      return;
    }
    auto global_scope = call.app->scopes().resolve<Entry>(call.global_scope, reader);
    if (!global_scope) {
      call.reject(shell::Json(global_scope.error().text));
      return;
    }
    auto rid = fetch(*state, *call.webview, std::move(*config), **command_scope, **global_scope);
    if (rid) {
      call.resolve(shell::Json(*rid));
    } else {
      call.reject(rejection(rid.error()));
    }
  }

  static void run_fetch_send(shell::Invoke& call) {
    auto rid = shell::read_u32_argument(call.arguments, "fetch_send", "rid");
    if (!rid) {
      call.reject(shell::Json(rid.error().text));
      return;
    }
    auto reply = fetch_send(*call.webview, *rid);
    if (reply) {
      call.resolve(reply->to_json());
    } else {
      call.reject(rejection(reply.error()));
    }
  }

  static void run_fetch_read_body(shell::Invoke& call) {
    auto rid = shell::read_u32_argument(call.arguments, "fetch_read_body", "rid");
    if (!rid) {
      call.reject(shell::Json(rid.error().text));
      return;
    }
    auto body = fetch_read_body(*call.webview, *rid);
    if (body) {
      call.resolve(std::move(*body));
    } else {
      call.reject(rejection(body.error()));
    }
  }

  std::optional<HttpClientHook> hook_;
  BridgeOptions options_;
};

}  // namespace

std::unique_ptr<shell::Plugin> init_with_config(std::optional<HttpClientHook> hook, BridgeOptions options) {
  return std::make_unique<HttpPlugin>(std::move(hook), std::move(options));
}

}  // namespace korvo::http_bridge
