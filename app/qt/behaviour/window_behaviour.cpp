#include "window_behaviour.h"

namespace korvo::desktop {
namespace {

constexpr std::string_view kLib = "korvo_desktop_app_lib";
constexpr std::string_view kTray = "korvo_desktop_app_lib::tray";
constexpr std::string_view kAppIpc = "korvo_desktop_app_lib::utils::app_ipc";

// A tray click this soon after focus loss hid the window is the click that took the focus.
constexpr auto kTrayClickAfterAutoHide = std::chrono::milliseconds(500);

std::string flag(bool v) { return v ? "true" : "false"; }

}  // namespace

WindowBehaviour::WindowBehaviour(shell::App& app, shell::LogSink& log, WindowStates states, StartSteps steps,
                                 BehaviourHooks hooks)
    : app_(app), log_(log), states_(std::move(states)), steps_(std::move(steps)), hooks_(std::move(hooks)) {}

void WindowBehaviour::log(shell::LogLevel level, std::string_view target, const std::string& message) const {
  log_.write(level, target, message);
}

void WindowBehaviour::window_failure(std::string_view target, std::string_view what, const std::string& error) const {
  log(shell::LogLevel::Error, target, std::string(what) + ": " + error);
}

bool WindowBehaviour::is_floating_window_enabled() const {
  return states_.floating().value_or(false);
}

void WindowBehaviour::init_app(bool reopen) {
  using shell::LogLevel;
  if (steps_.set_activation_policy) steps_.set_activation_policy();
  if (!reopen) {
    if (steps_.add_positioner) steps_.add_positioner();
    log(LogLevel::Trace, kTray, "Creating tray...");
    if (steps_.create_tray) steps_.create_tray();
    if (steps_.set_app_settings) steps_.set_app_settings();
    log(LogLevel::Trace, kLib, "IPC connect");
    auto connected = steps_.open_ipc_connection ? steps_.open_ipc_connection()
                                                : std::expected<void, std::string>(std::unexpected("no daemon client"));
    if (connected) {
      log(LogLevel::Info, kAppIpc, "IPC connection established and state injected.");
    } else {
      const std::string line = "IPC Connection failed: " + connected.error();
      log(LogLevel::Error, kAppIpc, line);
      if (hooks_.print) hooks_.print(line + "\n");
    }
  }

  auto window = app_.window(kMainLabel);
  if (!window) return;
  states_.set_shown_at(hooks_.now());

  // Showing and focusing at the first start are start-up steps; at a reopen they are hiccups.
  auto must = [&](const shell::WindowResult<void>& r, std::string_view what) {
    if (r) return;
    if (!reopen) {
      hooks_.fatal(std::string(what) + ": " + r.error());
    } else {
      window_failure(kLib, what, r.error());
    }
  };
  must(window->show(), "Failed to show window");
  const bool floating = is_floating_window_enabled();
  log(LogLevel::Info, kLib,
      "init_app: FloatingWindowState = " + flag(floating) + ", should_position = " + flag(!floating));
  (void)window->set_decorations(floating);
  log(LogLevel::Info, kLib, "init_app: Window decorations set to: " + flag(floating));
  if (!floating) {
    log(LogLevel::Info, kLib, "init_app: Positioning window");
    open_window_launch(*window);
  } else {
    log(LogLevel::Info, kLib, "init_app: Floating window enabled, skipping positioning");
  }
  must(window->set_focus(), "Failed to focus window");
}

void WindowBehaviour::open_window_launch(shell::WindowHost& window) {
  log(shell::LogLevel::Trace, kLib, "Position window, tray if available, else manually calculate position");
  auto positioner = app_.positioner();
  if (positioner) {
    auto moved = positioner->move_to_tray_center(window);
    if (moved) return;
    if (moved.error().kind == shell::PositionError::Kind::TrayPositionUnknown) {
      log(shell::LogLevel::Error, kLib, "Tray position is not set, use default top right");
    }
  }
  auto monitor = window.current_monitor();
  if (monitor && *monitor) {
    if (auto size = window.outer_size()) {
      const shell::PhysicalRect& work = (*monitor)->work_area;
      const std::int32_t x = work.position.x + static_cast<std::int32_t>(work.size.width) -
                             static_cast<std::int32_t>(size->width);
      (void)window.set_position({x, work.position.y});
      return;
    }
  }
  if (positioner) (void)positioner->move_to_top_right(window);
}

shell::WindowResult<void> WindowBehaviour::hide_window(shell::WindowHost& window) {
  // The window loses the focus as it goes, and the toolkit may report that before hide() returns.
  hiding_ = true;
  auto hidden = window.hide();
  hiding_ = false;
  return hidden;
}

void WindowBehaviour::hide_application(shell::WindowHost& window, std::string_view why) {
  // One window makes up the whole application here.
  if (auto hidden = hide_window(window); !hidden) window_failure(kLib, why, hidden.error());
}

void WindowBehaviour::on_window_event(shell::WindowHost& window, shell::WindowEvent event) {
  using shell::LogLevel;
  switch (event) {
    case shell::WindowEvent::CloseRequested:
      hide_application(window, "Failed to hide the application on close");
      return;
    case shell::WindowEvent::Blurred: {
      if (is_floating_window_enabled()) {
        log(LogLevel::Trace, kLib, "Floating window enabled, skipping auto-hide");
        return;
      }
      const auto now = hooks_.now();
      auto shown_at = states_.shown_at();
      if (shown_at && std::chrono::duration_cast<std::chrono::seconds>(now - *shown_at).count() == 0) {
        log(LogLevel::Trace, kLib, "Window just shown, skipping auto-hide");
        return;
      }
      // A close or a tray click that hides the window takes the focus with it: that is no
      // focus-loss hide, and the next tray click must show the window.
      auto visible = window.is_visible();
      if (hiding_ || (visible && !*visible)) return;
      auto_hidden_at_ = now;
      hide_application(window, "Failed to hide the application on focus loss");
      return;
    }
    case shell::WindowEvent::Focused:
      return;
  }
}

void WindowBehaviour::on_tray_event(const shell::TrayEvent& event) {
  using shell::LogLevel;
  auto mode = states_.floating();
  if (!mode) log(LogLevel::Warn, kTray, "tray: FloatingWindowState not available");
  const bool floating = mode.value_or(false);
  log(LogLevel::Info, kTray, "tray: FloatingWindowState = " + flag(floating));
  auto positioner = app_.positioner();
  if (!floating) {
    log(LogLevel::Info, kTray, "tray: Calling on_tray_event (floating disabled)");
    if (positioner) positioner->on_tray_event(event);
  } else {
    log(LogLevel::Info, kTray, "tray: Skipping on_tray_event (floating enabled)");
  }

  if (event.kind != shell::TrayEvent::Kind::Click || event.button != shell::MouseButton::Left ||
      event.button_state != shell::MouseButtonState::Up) {
    return;
  }
  auto window = app_.window(kMainLabel);
  if (!window) {
    log(LogLevel::Error, kTray, "tray click: no window \"main\"");
    return;
  }
  auto visible = window->is_visible();
  if (!visible) {
    window_failure(kTray, "tray click: cannot tell whether the window is visible", visible.error());
    return;
  }
  if (*visible) {
    (void)hide_window(*window);
    return;
  }
  const auto now = hooks_.now();
  if (auto_hidden_at_ && now - *auto_hidden_at_ < kTrayClickAfterAutoHide) return;
  states_.set_shown_at(now);
  (void)window->show();
  if (!floating) {
    log(LogLevel::Info, kTray, "tray click: Moving window to TrayCenter (floating disabled)");
    if (positioner) (void)positioner->move_to_tray_center(*window);
  } else {
    log(LogLevel::Info, kTray, "tray click: NOT moving window (floating enabled)");
  }
  (void)window->set_focus();
}

void WindowBehaviour::on_tray_menu(std::string_view item_id) {
  if (item_id == "quit") hooks_.exit(0);
}

void WindowBehaviour::on_reopen(bool has_visible_windows) {
  log(shell::LogLevel::Trace, kLib, "RunEvent::Reopen - has_visible_windows: " + flag(has_visible_windows));
  init_app(true);
}

void WindowBehaviour::on_floating_window_changed(const shell::Event& event) {
  using shell::LogLevel;
  log(LogLevel::Info, kLib, "Received floating-window-changed event");
  if (!event.payload.is_boolean()) {
    log(LogLevel::Error, kLib, "Failed to parse floating window state from event payload");
    return;
  }
  const bool floating = event.payload.get<bool>();
  log(LogLevel::Info, kLib, "Floating window state changed to: " + flag(floating));
  states_.set_floating(floating);
  auto window = app_.window(kMainLabel);
  if (!window) return;
  (void)window->set_decorations(floating);
  log(LogLevel::Info, kLib, "Window decorations set to: " + flag(floating));
  if (floating) return;
  auto visible = window->is_visible();
  if (!visible || !*visible) return;
  open_window_launch(*window);
  log(LogLevel::Info, kLib, "Window moved back to default position (tray or bottom/top right)");
}

void WindowBehaviour::listen_floating() {
  app_.events().listen(std::string(kFloatingEvent), shell::EventTarget::any(),
                       [this](const shell::Event& event) { on_floating_window_changed(event); });
}

}  // namespace korvo::desktop
