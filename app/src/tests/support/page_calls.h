#pragma once
// Calls from the main window's page into the shell, as the command table's tests make them.

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/gate.h"
#include "shell/ipc.h"
#include "shell/webview.h"

namespace korvo::desktop::testing {

// Admits every command: these tests are about the commands, not about who may call them.
struct AdmitAll final : shell::CommandGate {
  std::expected<shell::Admission, std::string> admit(std::string_view, const shell::Webview&) const override {
    return shell::Admission{};
  }
};

// "resolve: JSON" or "reject: JSON" of one page call with arguments given as JSON text, waited
// for. `answered` runs where the answer is delivered, before the caller wakes.
inline std::string page_call(shell::App& app, const std::string& name, const std::string& args,
                             const std::function<void()>& answered = {}) {
  auto webview = std::make_shared<shell::Webview>("main", "korvo://localhost/");
  std::promise<shell::IpcReply> done;
  app.handle_ipc(name, args, webview, [&](shell::IpcReply r) {
    if (answered) answered();
    done.set_value(std::move(r));
  });
  auto r = done.get_future().get();
  return (r.ok ? "resolve: " : "reject: ") + r.payload;
}

}  // namespace korvo::desktop::testing
