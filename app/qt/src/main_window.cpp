#include "main_window.h"

#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <string>

#include <xcb/xcb.h>

#include "shell/authority.h"

namespace korvo::qt {

bool display_composites() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return true;  // other platforms composite by design
  xcb_connection_t* c = x11->connection();
  const std::string name = "_NET_WM_CM_S0";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (atom == nullptr) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  const bool composited = owner != nullptr && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
  return composited;
}

MainPage::MainPage(QWebEngineProfile* profile, QString app_origin, QObject* parent)
    : QWebEnginePage(profile, parent), app_origin_(app_origin.toStdString()) {}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // The window stays on the application's own pages; links elsewhere go through the opener.
  if (!is_main_frame) return true;
  return shell::is_at_origin(url.toString(QUrl::FullyEncoded).toStdString(), app_origin_);
}

QWebEnginePage* MainPage::createWindow(WebWindowType) { return nullptr; }

MainView::MainView(const MainViewOptions& options) {
  Qt::WindowFlags flags = Qt::Window;
  if (!options.decorations) flags |= Qt::FramelessWindowHint;
  if (options.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  // A tool window gets no taskbar entry.
  if (options.skip_taskbar) flags |= Qt::Tool;
  setWindowFlags(flags);
  setWindowTitle(options.title);
  if (options.transparent && display_composites()) setAttribute(Qt::WA_TranslucentBackground);
  if (options.resizable) {
    resize(options.width, options.height);
  } else {
    setFixedSize(options.width, options.height);
  }
  // No built-in context menu (back, reload, view source) over the page.
  setContextMenuPolicy(Qt::NoContextMenu);
}

bool MainView::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate:
      Q_EMIT window_event(shell::WindowEvent::Focused);
      break;
    case QEvent::WindowDeactivate:
      Q_EMIT window_event(shell::WindowEvent::Blurred);
      break;
    default:
      break;
  }
  return QWebEngineView::event(event);
}

void MainView::closeEvent(QCloseEvent* event) {
  // Closing is refused; the listeners decide what happens instead.
  event->ignore();
  Q_EMIT window_event(shell::WindowEvent::CloseRequested);
}

void MainView::childEvent(QChildEvent* event) {
  // The page renders into a child widget created later; it receives the keys and the wheel.
  if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
  QWebEngineView::childEvent(event);
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
  // The mouse's back and forward buttons would move through the page's history.
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease ||
      event->type() == QEvent::MouseButtonDblClick) {
    const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
    if (button == Qt::BackButton || button == Qt::ForwardButton) return true;
  }
  // Zoom shortcuts are off: Ctrl with the wheel or with +, - and 0 does not zoom.
  if (event->type() == QEvent::Wheel) {
    if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
  } else if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & Qt::ControlModifier) &&
        (key->key() == Qt::Key_Plus || key->key() == Qt::Key_Minus || key->key() == Qt::Key_Equal ||
         key->key() == Qt::Key_0)) {
      return true;
    }
  }
  return QWebEngineView::eventFilter(watched, event);
}

namespace {

constexpr const char* kLoopEnded = "the window's event loop has ended";

std::int32_t to_physical(int logical, double ratio) { return static_cast<std::int32_t>(std::lround(logical * ratio)); }

shell::PhysicalRect physical_rect(const QRect& r, double ratio) {
  return {{to_physical(r.x(), ratio), to_physical(r.y(), ratio)},
          {static_cast<std::uint32_t>(std::max(0, to_physical(r.width(), ratio))),
           static_cast<std::uint32_t>(std::max(0, to_physical(r.height(), ratio)))}};
}

shell::Monitor monitor_of(const QScreen& screen) {
  const double ratio = screen.devicePixelRatio();
  return shell::Monitor{screen.name().toStdString(), physical_rect(screen.geometry(), ratio),
                        physical_rect(screen.availableGeometry(), ratio), ratio};
}

// A frameless window's outer and inner rectangles are the same; asking the window manager's
// frame extents instead would give stale values for a while after decorations change.
bool frameless(const MainView& v) { return v.windowFlags().testFlag(Qt::FramelessWindowHint); }

QRect outer_rect(const MainView& v) { return frameless(v) ? v.geometry() : v.frameGeometry(); }

// Places the window's content at `client` (logical pixels), whatever frame surrounds it.
void place_client(MainView& v, QPoint client) {
  // The widget's geometry too: placed through its native window alone, the window came up where
  // the window manager puts new windows once the page loaded right after it was placed.
  v.move(client);
  if (QWindow* w = v.windowHandle()) w->setPosition(client);
}

}  // namespace

QtWindowHost::QtWindowHost(std::string label, MainView* view, std::shared_ptr<shell::MainThread> main,
                           ThemeSink on_theme)
    : label_(std::move(label)), view_(view), main_(std::move(main)), on_theme_(std::move(on_theme)) {
  QObject::connect(view, &MainView::window_event, view, [this](shell::WindowEvent e) { dispatch(e); });
}

template <typename T, typename Fn>
shell::WindowResult<T> QtWindowHost::on_gui(Fn fn) const {
  auto result = shell::run_on_main(*main_, [this, &fn]() -> shell::WindowResult<T> {
    if (view_.isNull()) return std::unexpected(std::string("the window is gone"));
    return fn(*view_);
  });
  if (!result) return std::unexpected(std::string(kLoopEnded));
  return std::move(*result);
}

std::string QtWindowHost::title() const {
  auto t = on_gui<std::string>([](MainView& v) -> shell::WindowResult<std::string> {
    return v.windowTitle().toStdString();
  });
  return t.value_or(std::string());
}

shell::WindowResult<void> QtWindowHost::show() {
  return on_gui<void>([](MainView& v) -> shell::WindowResult<void> {
    v.show();
    v.raise();
    return {};
  });
}

shell::WindowResult<void> QtWindowHost::hide() {
  return on_gui<void>([](MainView& v) -> shell::WindowResult<void> {
    v.hide();
    return {};
  });
}

shell::WindowResult<void> QtWindowHost::set_focus() {
  return on_gui<void>([](MainView& v) -> shell::WindowResult<void> {
    v.raise();
    v.activateWindow();
    return {};
  });
}

shell::WindowResult<bool> QtWindowHost::is_visible() const {
  return on_gui<bool>([](MainView& v) -> shell::WindowResult<bool> { return v.isVisible(); });
}

shell::WindowResult<bool> QtWindowHost::is_focused() const {
  return on_gui<bool>([](MainView& v) -> shell::WindowResult<bool> { return v.isActiveWindow(); });
}

shell::WindowResult<void> QtWindowHost::set_position(shell::PhysicalPosition position) {
  return on_gui<void>([position](MainView& v) -> shell::WindowResult<void> {
    const double ratio = v.devicePixelRatioF();
    const QPoint target(static_cast<int>(std::lround(position.x / ratio)), static_cast<int>(std::lround(position.y / ratio)));
    if (frameless(v)) {
      place_client(v, target);
    } else {
      v.move(target);  // the outer (frame) position
    }
    return {};
  });
}

shell::WindowResult<shell::PhysicalPosition> QtWindowHost::outer_position() const {
  return on_gui<shell::PhysicalPosition>([](MainView& v) -> shell::WindowResult<shell::PhysicalPosition> {
    return physical_rect(outer_rect(v), v.devicePixelRatioF()).position;
  });
}

shell::WindowResult<shell::PhysicalPosition> QtWindowHost::inner_position() const {
  return on_gui<shell::PhysicalPosition>([](MainView& v) -> shell::WindowResult<shell::PhysicalPosition> {
    return physical_rect(v.geometry(), v.devicePixelRatioF()).position;
  });
}

shell::WindowResult<shell::PhysicalSize> QtWindowHost::outer_size() const {
  return on_gui<shell::PhysicalSize>([](MainView& v) -> shell::WindowResult<shell::PhysicalSize> {
    return physical_rect(outer_rect(v), v.devicePixelRatioF()).size;
  });
}

shell::WindowResult<shell::PhysicalSize> QtWindowHost::inner_size() const {
  return on_gui<shell::PhysicalSize>([](MainView& v) -> shell::WindowResult<shell::PhysicalSize> {
    return physical_rect(v.geometry(), v.devicePixelRatioF()).size;
  });
}

shell::WindowResult<double> QtWindowHost::scale_factor() const {
  return on_gui<double>([](MainView& v) -> shell::WindowResult<double> { return v.devicePixelRatioF(); });
}

shell::WindowResult<void> QtWindowHost::set_decorations(bool decorated) {
  return on_gui<void>([decorated](MainView& v) -> shell::WindowResult<void> {
    if (frameless(v) == !decorated) return {};
    Qt::WindowFlags flags = v.windowFlags();
    flags.setFlag(Qt::FramelessWindowHint, !decorated);
    QWindow* native = v.windowHandle();
    if (native == nullptr) {
      v.setWindowFlags(flags);  // not shown yet: takes effect when it is
      return {};
    }
    // Told to the native window in place, so it stays mapped and its content stays put; the
    // widget's own flag recreation would hide and re-place it.
    v.overrideWindowFlags(flags);
    native->setFlags(flags);
    return {};
  });
}

shell::WindowResult<bool> QtWindowHost::is_decorated() const {
  return on_gui<bool>([](MainView& v) -> shell::WindowResult<bool> {
    return !frameless(v);
  });
}

shell::WindowResult<std::optional<shell::Monitor>> QtWindowHost::current_monitor() const {
  return on_gui<std::optional<shell::Monitor>>(
      [](MainView& v) -> shell::WindowResult<std::optional<shell::Monitor>> {
        QScreen* screen = v.screen();
        if (screen == nullptr) return std::nullopt;
        return monitor_of(*screen);
      });
}

shell::WindowResult<std::optional<shell::Monitor>> QtWindowHost::primary_monitor() const {
  return on_gui<std::optional<shell::Monitor>>([](MainView&) -> shell::WindowResult<std::optional<shell::Monitor>> {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return monitor_of(*screen);
  });
}

shell::WindowResult<std::vector<shell::Monitor>> QtWindowHost::available_monitors() const {
  return on_gui<std::vector<shell::Monitor>>([](MainView&) -> shell::WindowResult<std::vector<shell::Monitor>> {
    std::vector<shell::Monitor> monitors;
    for (QScreen* screen : QGuiApplication::screens()) monitors.push_back(monitor_of(*screen));
    return monitors;
  });
}

shell::WindowResult<shell::Theme> QtWindowHost::theme() const {
  {
    std::lock_guard lock(mutex_);
    if (theme_) return *theme_;
  }
  // Following the system: dark when the palette's window colour is dark.
  return on_gui<shell::Theme>([](MainView& v) -> shell::WindowResult<shell::Theme> {
    return v.palette().color(QPalette::Window).lightness() < 128 ? shell::Theme::Dark : shell::Theme::Light;
  });
}

shell::WindowResult<void> QtWindowHost::set_theme(std::optional<shell::Theme> theme) {
  // Recorded and handed on in one step on the GUI thread, so that of two callers the one whose
  // theme is reported is also the one the page shows.
  return on_gui<void>([this, theme](MainView&) -> shell::WindowResult<void> {
    {
      std::lock_guard lock(mutex_);
      theme_ = theme;
    }
    if (on_theme_) on_theme_(theme);
    return {};
  });
}

shell::WindowHost::ListenerId QtWindowHost::add_event_listener(EventListener listener) {
  std::lock_guard lock(mutex_);
  ListenerId id = ++next_listener_;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void QtWindowHost::remove_event_listener(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void QtWindowHost::dispatch(shell::WindowEvent event) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(event);
}

}  // namespace korvo::qt
