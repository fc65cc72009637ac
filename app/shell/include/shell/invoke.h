#pragma once
// One command call from web content: its bare name, JSON arguments, the calling web view, the
// scopes that admitted it, and the responder that answers it exactly once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "shell/json.h"
#include "shell/scope.h"
#include "shell/webview.h"

namespace korvo::shell {

class App;

// A reply is JSON or raw bytes (sent to web content as a byte buffer).
using InvokeBody = std::variant<Json, std::vector<std::uint8_t>>;
// A rejection carries a JSON value (plugins send a JSON string holding their error's text).
using InvokeResult = std::expected<InvokeBody, Json>;
using Responder = std::function<void(InvokeResult)>;

struct Invoke {
  std::string command;  // without the "plugin:name|" prefix
  Json arguments = Json::object();
  std::shared_ptr<Webview> webview;
  RawScope command_scope;
  RawScope global_scope;
  Responder responder;
  App* app = nullptr;

  void resolve(InvokeBody body) { respond(InvokeResult(std::move(body))); }
  void reject(Json value) { respond(std::unexpected(std::move(value))); }
  void respond(InvokeResult result) {
    if (!responder) return;
    Responder r = std::move(responder);
    responder = nullptr;
    r(std::move(result));
  }
};

}  // namespace korvo::shell
