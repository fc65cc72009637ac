// Window and tray behaviour over fake window, positioner and clock: what each event does to the
// window, what it logs, and what a failure leads to.
#include "window_behaviour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace korvo::desktop {
namespace {

using namespace std::chrono_literals;
using shell::LogLevel;
using Instant = std::chrono::steady_clock::time_point;

class CaptureLog final : public shell::LogSink {
 public:
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    static const std::map<LogLevel, std::string> names = {{LogLevel::Trace, "TRACE"}, {LogLevel::Debug, "DEBUG"},
                                                          {LogLevel::Info, "INFO"},   {LogLevel::Warn, "WARN"},
                                                          {LogLevel::Error, "ERROR"}};
    lines.push_back(names.at(level) + " [" + std::string(target) + "] " + std::string(message));
  }
  std::vector<std::string> lines;
};

// Records every operation that changes the window; queries answer from its fields.
class FakeWindow final : public shell::WindowHost {
 public:
  const std::string& label() const override { return label_; }
  std::string title() const override { return "KorvoVPN"; }
  shell::WindowResult<void> show() override { return act("show", [&] { visible = true; }); }
  shell::WindowResult<void> hide() override {
    // The toolkit may report the focus-out of a window while it is still hiding it (once).
    if (while_hiding && visible) std::exchange(while_hiding, nullptr)();
    return act("hide", [&] { visible = false; });
  }
  shell::WindowResult<void> set_focus() override { return act("focus", [] {}); }
  shell::WindowResult<bool> is_visible() const override {
    if (fail.contains("is_visible")) return std::unexpected(std::string("no answer"));
    return visible;
  }
  shell::WindowResult<bool> is_focused() const override { return false; }
  shell::WindowResult<void> set_position(shell::PhysicalPosition p) override {
    return act("position " + std::to_string(p.x) + "," + std::to_string(p.y), [] {});
  }
  shell::WindowResult<shell::PhysicalPosition> outer_position() const override { return shell::PhysicalPosition{}; }
  shell::WindowResult<shell::PhysicalPosition> inner_position() const override { return shell::PhysicalPosition{}; }
  shell::WindowResult<shell::PhysicalSize> outer_size() const override {
    if (fail.contains("outer_size")) return std::unexpected(std::string("no size"));
    return shell::PhysicalSize{340, 620};
  }
  shell::WindowResult<shell::PhysicalSize> inner_size() const override { return shell::PhysicalSize{340, 620}; }
  shell::WindowResult<double> scale_factor() const override { return 1.0; }
  shell::WindowResult<void> set_decorations(bool on) override {
    return act(std::string("decorations ") + (on ? "on" : "off"), [] {});
  }
  shell::WindowResult<bool> is_decorated() const override { return false; }
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor() const override {
    if (fail.contains("current_monitor")) return std::unexpected(std::string("no monitor answer"));
    return monitor;
  }
  shell::WindowResult<std::optional<shell::Monitor>> primary_monitor() const override { return monitor; }
  shell::WindowResult<std::vector<shell::Monitor>> available_monitors() const override {
    return std::vector<shell::Monitor>{};
  }
  shell::WindowResult<shell::Theme> theme() const override { return shell::Theme::Light; }
  shell::WindowResult<void> set_theme(std::optional<shell::Theme>) override { return {}; }
  ListenerId add_event_listener(EventListener) override { return 0; }
  void remove_event_listener(ListenerId) override {}

  bool visible = false;
  std::function<void()> while_hiding;
  // The work area starts 30 px below the top of a 1280 x 800 monitor at (100, 0).
  std::optional<shell::Monitor> monitor =
      shell::Monitor{"screen", {{100, 0}, {1280, 800}}, {{100, 30}, {1280, 770}}, 1.0};
  std::set<std::string> fail;
  std::vector<std::string> ops;

 private:
  template <typename F>
  shell::WindowResult<void> act(const std::string& op, F effect) {
    const std::string name = op.substr(0, op.find(' '));
    if (fail.contains(name)) {
      ops.push_back(op + " (failed)");
      return std::unexpected(name + " refused");
    }
    effect();
    ops.push_back(op);
    return {};
  }
  std::string label_ = "main";
};

class FakePositioner final : public shell::Positioner {
 public:
  void on_tray_event(const shell::TrayEvent&) override {
    ops.push_back("learn");
    tray_known = true;
  }
  std::expected<void, shell::PositionError> move_to_tray_center(shell::WindowHost&) override {
    if (tray_error) return std::unexpected(*tray_error);
    if (!tray_known) {
      return std::unexpected(shell::PositionError{shell::PositionError::Kind::TrayPositionUnknown, "unknown"});
    }
    ops.push_back("tray-center");
    return {};
  }
  std::expected<void, shell::PositionError> move_to_top_right(shell::WindowHost&) override {
    ops.push_back("top-right");
    return {};
  }
  bool tray_known = false;
  std::optional<shell::PositionError> tray_error;
  std::vector<std::string> ops;
};

struct World {
  explicit World(bool with_window = true) {
    if (with_window) app.add_window(window);
    app.set_positioner(positioner);
  }

  WindowBehaviour& behaviour() {
    if (!made) {
      WindowStates states{
          .shown_at = [this] { return manage_states ? shown_at : std::nullopt; },
          .set_shown_at =
              [this](Instant t) {
                if (manage_states) shown_at = t;
                return manage_states;
              },
          .floating = [this]() -> std::optional<bool> {
            if (!manage_states) return std::nullopt;
            return floating;
          },
          .set_floating =
              [this](bool f) {
                if (manage_states) floating = f;
                return manage_states;
              },
      };
      StartSteps steps{
          .set_activation_policy = [this] { steps_run.push_back("policy"); },
          .add_positioner = [this] { steps_run.push_back("positioner"); },
          .create_tray = [this] { steps_run.push_back("tray"); },
          .set_app_settings = [this] { steps_run.push_back("settings"); },
          .open_ipc_connection = [this]() -> std::expected<void, std::string> {
            steps_run.push_back("ipc");
            return ipc;
          },
      };
      BehaviourHooks hooks{
          .now = [this] { return now; },
          .exit = [this](int status) { exited = status; },
          .fatal = [this](const std::string& m) { fatal = m; },
          .print = [this](std::string_view t) { printed += t; },
      };
      made.emplace(app, log, std::move(states), std::move(steps), std::move(hooks));
    }
    return *made;
  }

  // Every window and positioner operation so far, in order, then forgotten.
  std::vector<std::string> take_ops() {
    std::vector<std::string> all = window->ops;
    for (const auto& op : positioner->ops) all.push_back("positioner " + op);
    window->ops.clear();
    positioner->ops.clear();
    return all;
  }

  shell::App app;
  CaptureLog log;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakePositioner> positioner = std::make_shared<FakePositioner>();
  Instant now = Instant{} + 1000s;
  bool manage_states = true;
  std::optional<Instant> shown_at;
  bool floating = false;
  std::expected<void, std::string> ipc;
  std::vector<std::string> steps_run;
  std::optional<int> exited;
  std::optional<std::string> fatal;
  std::string printed;
  std::optional<WindowBehaviour> made;
};

using Lines = std::vector<std::string>;
using Ops = std::vector<std::string>;

const shell::TrayEvent kLeftRelease{shell::TrayEvent::Kind::Click, shell::MouseButton::Left,
                                    shell::MouseButtonState::Up, {}};

TEST(InitApp, FirstStartShowsTheWindowAtTheWorkAreasTopRightWithTheTrayError) {
  World w;
  w.behaviour().init_app(false);
  EXPECT_EQ(w.steps_run, (Lines{"policy", "positioner", "tray", "settings", "ipc"}));
  EXPECT_EQ(w.take_ops(), (Ops{"show", "decorations off", "position 1040,30", "focus"}));
  EXPECT_EQ(w.shown_at, w.now);
  EXPECT_EQ(w.log.lines,
            (Lines{
                "TRACE [korvo_desktop_app_lib::tray] Creating tray...",
                "TRACE [korvo_desktop_app_lib] IPC connect",
                "INFO [korvo_desktop_app_lib::utils::app_ipc] IPC connection established and state injected.",
                "INFO [korvo_desktop_app_lib] init_app: FloatingWindowState = false, should_position = true",
                "INFO [korvo_desktop_app_lib] init_app: Window decorations set to: false",
                "INFO [korvo_desktop_app_lib] init_app: Positioning window",
                "TRACE [korvo_desktop_app_lib] Position window, tray if available, else manually calculate position",
                "ERROR [korvo_desktop_app_lib] Tray position is not set, use default top right",
            }));
  EXPECT_FALSE(w.fatal.has_value());
  EXPECT_TRUE(w.printed.empty());
}

TEST(InitApp, DaemonEndpointFailureIsLoggedAndPrintedAndTheWindowStillShows) {
  World w;
  w.ipc = std::unexpected(std::string("socket missing"));
  w.behaviour().init_app(false);
  EXPECT_EQ(w.log.lines[2], "ERROR [korvo_desktop_app_lib::utils::app_ipc] IPC Connection failed: socket missing");
  EXPECT_EQ(w.printed, "IPC Connection failed: socket missing\n");
  EXPECT_EQ(w.take_ops(), (Ops{"show", "decorations off", "position 1040,30", "focus"}));
}

TEST(InitApp, FloatingModeDecoratesAndLeavesThePlace) {
  World w;
  w.floating = true;
  w.behaviour().init_app(false);
  EXPECT_EQ(w.take_ops(), (Ops{"show", "decorations on", "focus"}));
  EXPECT_EQ(w.log.lines[3],
            "INFO [korvo_desktop_app_lib] init_app: FloatingWindowState = true, should_position = false");
  EXPECT_EQ(w.log.lines.back(), "INFO [korvo_desktop_app_lib] init_app: Floating window enabled, skipping positioning");
}

TEST(InitApp, ReopenRepeatsOnlyTheWindowPartAndPlacesUnderAKnownTray) {
  World w;
  w.positioner->tray_known = true;
  w.behaviour().on_reopen(false);
  EXPECT_EQ(w.steps_run, (Lines{"policy"}));
  EXPECT_EQ(w.take_ops(), (Ops{"show", "decorations off", "focus", "positioner tray-center"}));
  EXPECT_EQ(w.log.lines.front(), "TRACE [korvo_desktop_app_lib] RunEvent::Reopen - has_visible_windows: false");
}

TEST(InitApp, WithoutTheWindowOnlyTheStartStepsRun) {
  World w(/*with_window=*/false);
  w.behaviour().init_app(false);
  EXPECT_EQ(w.steps_run, (Lines{"policy", "positioner", "tray", "settings", "ipc"}));
  EXPECT_FALSE(w.shown_at.has_value());
  EXPECT_FALSE(w.fatal.has_value());
}

TEST(InitApp, ShowOrFocusFailingIsFatalAtStartAndLoggedAtReopen) {
  for (const char* op : {"show", "focus"}) {
    World start;
    start.window->fail.insert(op);
    start.behaviour().init_app(false);
    EXPECT_TRUE(start.fatal.has_value()) << op;

    World reopen;
    reopen.window->fail.insert(op);
    reopen.behaviour().init_app(true);
    EXPECT_FALSE(reopen.fatal.has_value()) << op;
    const bool logged = std::any_of(reopen.log.lines.begin(), reopen.log.lines.end(), [&](const std::string& l) {
      return l == "ERROR [korvo_desktop_app_lib] Failed to " + std::string(op == std::string("show") ? "show" : "focus") +
                      " window: " + op + " refused";
    });
    EXPECT_TRUE(logged) << op;
  }
}

TEST(OpenWindowLaunch, PlacesUnderTheTrayElseAtTheWorkAreasTopRight) {
  const shell::PositionError ordinary{shell::PositionError::Kind::Other, "no"};
  struct Case {
    const char* name;
    bool tray_known;
    std::optional<shell::PositionError> tray_error;
    std::set<std::string> window_fails;
    bool no_monitor;
    Ops ops;
    bool error_line;
  };
  const Case cases[] = {
      {"tray known", true, std::nullopt, {}, false, {"positioner tray-center"}, false},
      {"tray unknown", false, std::nullopt, {}, false, {"position 1040,30"}, true},
      {"ordinary error", true, ordinary, {}, false, {"position 1040,30"}, false},
      {"no monitor", false, std::nullopt, {}, true, {"positioner top-right"}, true},
      {"monitor query fails", false, std::nullopt, {"current_monitor"}, false, {"positioner top-right"}, true},
      {"size unknown", false, std::nullopt, {"outer_size"}, false, {"positioner top-right"}, true},
      {"position refused", false, std::nullopt, {"position"}, false, {"position 1040,30 (failed)"}, true},
  };
  for (const Case& c : cases) {
    World w;
    w.positioner->tray_known = c.tray_known;
    w.positioner->tray_error = c.tray_error;
    w.window->fail = c.window_fails;
    if (c.no_monitor) w.window->monitor = std::nullopt;
    w.behaviour().open_window_launch(*w.window);
    EXPECT_EQ(w.take_ops(), c.ops) << c.name;
    const bool logged = std::find(w.log.lines.begin(), w.log.lines.end(),
                                  "ERROR [korvo_desktop_app_lib] Tray position is not set, use default top right") !=
                        w.log.lines.end();
    EXPECT_EQ(logged, c.error_line) << c.name;
  }
}

TEST(WindowEvents, CloseHidesAndFocusLossHidesExceptFloatingOrJustShown) {
  struct Case {
    const char* name;
    shell::WindowEvent event;
    bool floating;
    std::optional<std::chrono::milliseconds> shown_ago;
    Ops ops;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"close", shell::WindowEvent::CloseRequested, false, 0ms, {"hide"}, std::nullopt},
      {"close floating", shell::WindowEvent::CloseRequested, true, 0ms, {"hide"}, std::nullopt},
      {"blur floating", shell::WindowEvent::Blurred, true, 5s, {},
       "TRACE [korvo_desktop_app_lib] Floating window enabled, skipping auto-hide"},
      {"blur at 0.9 s", shell::WindowEvent::Blurred, false, 900ms, {},
       "TRACE [korvo_desktop_app_lib] Window just shown, skipping auto-hide"},
      {"blur at 1.0 s", shell::WindowEvent::Blurred, false, 1000ms, {"hide"}, std::nullopt},
      {"blur never shown", shell::WindowEvent::Blurred, false, std::nullopt, {"hide"}, std::nullopt},
      {"focus", shell::WindowEvent::Focused, false, 5s, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    World w;
    w.window->visible = true;
    w.floating = c.floating;
    if (c.shown_ago) w.shown_at = w.now - *c.shown_ago;
    w.behaviour().on_window_event(*w.window, c.event);
    EXPECT_EQ(w.take_ops(), c.ops) << c.name;
    if (c.line) {
      EXPECT_EQ(w.log.lines, (Lines{*c.line})) << c.name;
    } else {
      EXPECT_TRUE(w.log.lines.empty()) << c.name;
    }
  }
}

TEST(WindowEvents, AFailedHideIsLoggedAndTheAppCarriesOn) {
  World w;
  w.window->visible = true;
  w.window->fail.insert("hide");
  w.behaviour().on_window_event(*w.window, shell::WindowEvent::CloseRequested);
  EXPECT_FALSE(w.fatal.has_value());
  EXPECT_EQ(w.log.lines,
            (Lines{"ERROR [korvo_desktop_app_lib] Failed to hide the application on close: hide refused"}));
}

TEST(TrayEvents, LeftReleaseTogglesAndOtherEventsOnlyTeachThePositioner) {
  using K = shell::TrayEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  struct Case {
    const char* name;
    shell::TrayEvent event;
    bool visible;
    bool floating;
    Ops ops;
  };
  const Case cases[] = {
      {"release while shown", {K::Click, B::Left, S::Up, {}}, true, false, {"hide", "positioner learn"}},
      {"release while hidden", {K::Click, B::Left, S::Up, {}}, false, false,
       {"show", "focus", "positioner learn", "positioner tray-center"}},
      {"release while hidden, floating", {K::Click, B::Left, S::Up, {}}, false, true, {"show", "focus"}},
      {"press", {K::Click, B::Left, S::Down, {}}, false, false, {"positioner learn"}},
      {"right release", {K::Click, B::Right, S::Up, {}}, false, false, {"positioner learn"}},
      {"double click", {K::DoubleClick, B::Left, S::Up, {}}, true, false, {"positioner learn"}},
      {"enter", {K::Enter, B::Left, S::Up, {}}, true, false, {"positioner learn"}},
      {"move", {K::Move, B::Left, S::Up, {}}, false, false, {"positioner learn"}},
      {"leave", {K::Leave, B::Left, S::Up, {}}, false, false, {"positioner learn"}},
      {"leave, floating", {K::Leave, B::Left, S::Up, {}}, false, true, {}},
  };
  for (const Case& c : cases) {
    World w;
    w.window->visible = c.visible;
    w.floating = c.floating;
    w.behaviour().on_tray_event(c.event);
    EXPECT_EQ(w.take_ops(), c.ops) << c.name;
    const std::string mode = c.floating ? "true" : "false";
    ASSERT_GE(w.log.lines.size(), 2u) << c.name;
    EXPECT_EQ(w.log.lines[0], "INFO [korvo_desktop_app_lib::tray] tray: FloatingWindowState = " + mode) << c.name;
    EXPECT_EQ(w.log.lines[1], c.floating
                                  ? "INFO [korvo_desktop_app_lib::tray] tray: Skipping on_tray_event (floating enabled)"
                                  : "INFO [korvo_desktop_app_lib::tray] tray: Calling on_tray_event (floating disabled)")
        << c.name;
  }
}

TEST(TrayEvents, ShowingFromTheTrayRecordsTheTimeAndLogsTheMove) {
  World w;
  w.behaviour().on_tray_event(kLeftRelease);
  EXPECT_EQ(w.shown_at, w.now);
  EXPECT_EQ(w.log.lines.back(),
            "INFO [korvo_desktop_app_lib::tray] tray click: Moving window to TrayCenter (floating disabled)");
}

// Only a focus-loss hide holds off the tray click that follows. A window hidden by a close or by
// the tray loses the focus as it goes (reported during the hide or after it), and the next click
// shows it again.
TEST(TrayEvents, AClickRightAfterAFocusLossHideLeavesTheWindowHiddenAfterOtherHidesShowsIt) {
  using shell::WindowEvent;
  enum class FocusOut { None, DuringHide, AfterHide };
  struct Case {
    const char* name;
    std::function<void(World&)> hide;
    FocusOut focus_out;
    std::chrono::milliseconds after;
    bool shows;
  };
  const auto blur = [](World& w) { w.behaviour().on_window_event(*w.window, WindowEvent::Blurred); };
  const auto close = [](World& w) { w.behaviour().on_window_event(*w.window, WindowEvent::CloseRequested); };
  const auto click = [](World& w) { w.behaviour().on_tray_event(kLeftRelease); };
  const Case cases[] = {
      {"focus loss, click 499 ms later", blur, FocusOut::None, 499ms, false},
      {"focus loss, click 500 ms later", blur, FocusOut::None, 500ms, true},
      {"close, focus-out during the hide", close, FocusOut::DuringHide, 0ms, true},
      {"close, focus-out after the hide", close, FocusOut::AfterHide, 0ms, true},
      {"tray click, focus-out during the hide", click, FocusOut::DuringHide, 0ms, true},
      {"tray click, focus-out after the hide", click, FocusOut::AfterHide, 0ms, true},
  };
  for (const Case& c : cases) {
    World w;
    w.window->visible = true;
    w.shown_at = w.now - 5s;
    if (c.focus_out == FocusOut::DuringHide) w.window->while_hiding = [&] { blur(w); };
    c.hide(w);
    if (c.focus_out == FocusOut::AfterHide) blur(w);
    ASSERT_FALSE(w.window->visible) << c.name;
    w.take_ops();
    w.now += c.after;
    w.behaviour().on_tray_event(kLeftRelease);
    EXPECT_EQ(w.window->visible, c.shows) << c.name;
  }
}

TEST(TrayEvents, MissingStateWindowOrAnswerIsLoggedNotFatal) {
  World unmanaged;
  unmanaged.manage_states = false;
  unmanaged.behaviour().on_tray_event(kLeftRelease);
  EXPECT_EQ(unmanaged.log.lines[0], "WARN [korvo_desktop_app_lib::tray] tray: FloatingWindowState not available");
  EXPECT_EQ(unmanaged.log.lines[1], "INFO [korvo_desktop_app_lib::tray] tray: FloatingWindowState = false");
  EXPECT_TRUE(unmanaged.window->visible);

  World no_window(/*with_window=*/false);
  no_window.behaviour().on_tray_event(kLeftRelease);
  EXPECT_TRUE(no_window.log.lines.back().starts_with("ERROR [korvo_desktop_app_lib::tray] "));
  EXPECT_FALSE(no_window.fatal.has_value());

  World no_answer;
  no_answer.window->fail.insert("is_visible");
  no_answer.behaviour().on_tray_event(kLeftRelease);
  EXPECT_TRUE(no_answer.log.lines.back().starts_with("ERROR [korvo_desktop_app_lib::tray] "));
  EXPECT_EQ(no_answer.take_ops(), (Ops{"positioner learn"}));
  EXPECT_FALSE(no_answer.fatal.has_value());
}

TEST(TrayMenu, QuitExitsWithZeroAndOtherItemsDoNothing) {
  World w;
  w.behaviour().on_tray_menu("other");
  EXPECT_FALSE(w.exited.has_value());
  w.behaviour().on_tray_menu("quit");
  EXPECT_EQ(w.exited, 0);
}

TEST(FloatingListener, BooleanPayloadsChangeModeDecorationsAndPlace) {
  struct Case {
    const char* name;
    shell::Json payload;
    bool visible;
    Ops ops;
    std::optional<bool> floating_after;  // nullopt: not a boolean, nothing changes
  };
  const Case cases[] = {
      {"true", true, true, {"decorations on"}, true},
      {"false while shown", false, true, {"decorations off", "position 1040,30"}, false},
      {"false while hidden", false, false, {"decorations off"}, false},
      {"a number", 1, true, {}, std::nullopt},
      {"a quoted text", "true", true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    World w;
    w.floating = !c.floating_after.value_or(true);
    const bool before = w.floating;
    w.window->visible = c.visible;
    w.behaviour().on_floating_window_changed(shell::Event{"floating-window-changed", 1, c.payload});
    EXPECT_EQ(w.take_ops(), c.ops) << c.name;
    EXPECT_EQ(w.floating, c.floating_after.value_or(before)) << c.name;
    EXPECT_EQ(w.log.lines.front(), "INFO [korvo_desktop_app_lib] Received floating-window-changed event") << c.name;
    if (!c.floating_after) {
      EXPECT_EQ(w.log.lines,
                (Lines{"INFO [korvo_desktop_app_lib] Received floating-window-changed event",
                       "ERROR [korvo_desktop_app_lib] Failed to parse floating window state from event payload"}))
          << c.name;
    }
  }
}

TEST(FloatingListener, HearsTheAppWideEvent) {
  World w;
  w.behaviour().listen_floating();
  w.app.events().emit("floating-window-changed", true);
  EXPECT_TRUE(w.floating);
}

}  // namespace
}  // namespace korvo::desktop
