#pragma once
// The window "main": a frameless, always-on-top tool window holding one web view, its page (which
// stays on the application's own origin and opens no windows) and the WindowHost the core uses.

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/main_thread.h"
#include "shell/window_host.h"

namespace korvo::qt {

// Whether a compositing manager draws the screen. Without one, a translucent window shows
// nothing at all (X11 with no compositor), so the window is then made opaque.
bool display_composites();

class MainPage final : public QWebEnginePage {
  Q_OBJECT

 public:
  MainPage(QWebEngineProfile* profile, QString app_origin, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  std::string app_origin_;
};

struct MainViewOptions {
  QString title;
  int width = 0;  // logical pixels
  int height = 0;
  bool decorations = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool resizable = true;
};

class MainView final : public QWebEngineView {
  Q_OBJECT

 public:
  explicit MainView(const MainViewOptions& options);

 Q_SIGNALS:
  void window_event(korvo::shell::WindowEvent event);

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* event) override;
};

// WindowHost over the view. Calls from other threads are carried to the GUI thread and waited
// for; once the loop has ended they fail.
class QtWindowHost final : public shell::WindowHost {
 public:
  // Receives every theme set on the window, on the GUI thread (none: follow the system).
  using ThemeSink = std::function<void(std::optional<shell::Theme>)>;

  QtWindowHost(std::string label, MainView* view, std::shared_ptr<shell::MainThread> main, ThemeSink on_theme = {});

  const std::string& label() const override { return label_; }
  std::string title() const override;

  shell::WindowResult<void> show() override;
  shell::WindowResult<void> hide() override;
  shell::WindowResult<void> set_focus() override;
  shell::WindowResult<bool> is_visible() const override;
  shell::WindowResult<bool> is_focused() const override;
  shell::WindowResult<void> set_position(shell::PhysicalPosition position) override;
  shell::WindowResult<shell::PhysicalPosition> outer_position() const override;
  shell::WindowResult<shell::PhysicalPosition> inner_position() const override;
  shell::WindowResult<shell::PhysicalSize> outer_size() const override;
  shell::WindowResult<shell::PhysicalSize> inner_size() const override;
  shell::WindowResult<double> scale_factor() const override;
  shell::WindowResult<void> set_decorations(bool decorated) override;
  shell::WindowResult<bool> is_decorated() const override;
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor() const override;
  shell::WindowResult<std::optional<shell::Monitor>> primary_monitor() const override;
  shell::WindowResult<std::vector<shell::Monitor>> available_monitors() const override;
  shell::WindowResult<shell::Theme> theme() const override;
  shell::WindowResult<void> set_theme(std::optional<shell::Theme> theme) override;
  ListenerId add_event_listener(EventListener listener) override;
  void remove_event_listener(ListenerId id) override;

 private:
  // Runs `fn(view)` on the GUI thread.
  template <typename T, typename Fn>
  shell::WindowResult<T> on_gui(Fn fn) const;
  void dispatch(shell::WindowEvent event);

  std::string label_;
  QPointer<MainView> view_;
  std::shared_ptr<shell::MainThread> main_;
  mutable std::mutex mutex_;
  std::optional<shell::Theme> theme_;
  ThemeSink on_theme_;
  std::map<ListenerId, EventListener> listeners_;
  ListenerId next_listener_ = 0;
};

}  // namespace korvo::qt
