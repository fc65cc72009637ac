#pragma once
// How the window "main" and the tray icon behave, over the WindowHost and the Positioner, with no
// GUI code: start-up and reopen (init_app), placement (open_window_launch), hiding on close and on
// focus loss, the tray icon's handler and menu, and the floating-window mode.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/log.h"

namespace korvo::desktop {

// The start-up steps that belong to other parts of the program.
struct StartSteps {
  std::function<void()> set_activation_policy;  // accessory; a failure is ignored
  std::function<void()> add_positioner;         // the window-positioning plugin
  std::function<void()> create_tray;            // its failure is dropped silently
  std::function<void()> set_app_settings;       // theme and floating mode from the settings file
  // Prepares the daemon endpoint and, on success, puts AppState under management.
  std::function<std::expected<void, std::string>()> open_ipc_connection;
};

// The two managed states (when the window was last shown, floating mode), each under its own lock
// in the app's state. A state that is not managed reads as nullopt.
struct WindowStates {
  using Instant = std::chrono::steady_clock::time_point;
  std::function<std::optional<Instant>()> shown_at;
  std::function<bool(Instant)> set_shown_at;  // false: not managed
  std::function<std::optional<bool>()> floating;
  std::function<bool(bool)> set_floating;
};

struct BehaviourHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Ends the event loop and the process with `status`.
  std::function<void(int status)> exit;
  // A start-up failure that ends the process.
  std::function<void(const std::string& message)> fatal;
  // Standard output (one text, line feed included).
  std::function<void(std::string_view text)> print;
};

class WindowBehaviour {
 public:
  static constexpr std::string_view kMainLabel = "main";
  static constexpr std::string_view kFloatingEvent = "floating-window-changed";

  WindowBehaviour(shell::App& app, shell::LogSink& log, WindowStates states, StartSteps steps,
                  BehaviourHooks hooks);

  // reopen false: once, from the set-up hook; true: for each reopen event.
  void init_app(bool reopen);
  void open_window_launch(shell::WindowHost& window);
  bool is_floating_window_enabled() const;

  void on_window_event(shell::WindowHost& window, shell::WindowEvent event);
  void on_tray_event(const shell::TrayEvent& event);
  void on_tray_menu(std::string_view item_id);
  void on_reopen(bool has_visible_windows);
  void on_floating_window_changed(const shell::Event& event);

  // The application-wide listener of "floating-window-changed".
  void listen_floating();

 private:
  void log(shell::LogLevel level, std::string_view target, const std::string& message) const;
  // After start-up, window failures are logged and the app carries on.
  void window_failure(std::string_view target, std::string_view what, const std::string& error) const;
  shell::WindowResult<void> hide_window(shell::WindowHost& window);
  void hide_application(shell::WindowHost& window, std::string_view why);

  shell::App& app_;
  shell::LogSink& log_;
  WindowStates states_;
  StartSteps steps_;
  BehaviourHooks hooks_;
  // When focus loss last hid the window (main thread only): a tray click right after it is the
  // click that took the focus, and leaves the window hidden.
  std::optional<std::chrono::steady_clock::time_point> auto_hidden_at_;
  // Set while this class hides the window.
  bool hiding_ = false;
};

}  // namespace korvo::desktop
