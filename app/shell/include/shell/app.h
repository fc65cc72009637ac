#pragma once
// The GUI-free core of the application shell: registered plugins, managed state, the task runner
// and the scope cache, and routing of "plugin:NAME|COMMAND" calls to plugins.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "shell/scope.h"
#include "shell/state.h"

namespace korvo::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Run once when the app sets up its plugins.
  virtual std::expected<void, std::string> setup(App& app) = 0;
  // Returns false when the command is not the plugin's; the call then stays unanswered for the
  // shell to refuse. A handled call is answered through `invoke` (possibly later, from a task).
  virtual bool on_command(std::string_view command, Invoke& invoke) = 0;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  void register_plugin(std::unique_ptr<Plugin> plugin);
  // Runs every plugin's set-up step in registration order; stops at the first failure.
  std::expected<void, std::string> setup();

  // Routes a call that the permission check has admitted. `full_name` is "plugin:NAME|COMMAND";
  // names are compared byte for byte. Unknown plugins and commands are refused with the shell's
  // unknown-command error.
  void invoke(std::string_view full_name, Json arguments, std::shared_ptr<Webview> webview,
              RawScope command_scope, RawScope global_scope, Responder responder);

  StateManager& state() { return state_; }
  TaskRunner& runtime() { return runtime_; }
  ScopeCache& scopes() { return scopes_; }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  StateManager state_;
  ScopeCache scopes_;
  TaskRunner runtime_;  // last: joined first, while the state above is still alive
};

}  // namespace korvo::shell
