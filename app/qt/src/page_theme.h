#pragma once
// The page's colour scheme (the media condition "prefers-color-scheme") follows the window's
// theme. This engine takes the scheme from its own native theme, which only a start-up switch
// sets: neither the application palette nor a settings change reaches it later. So the theme
// reaches the page as media emulation, sent by an in-process DevTools client: a hidden page
// attached as the window page's DevTools page, whose front-end scripts are refused, so that the
// only script there is ours. No debugging port is opened.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "shell/log.h"
#include "shell/window_host.h"

class QWebEnginePage;

namespace korvo::qt {

class PageTheme final : public QObject {
  Q_OBJECT

 public:
  // Attaches to `inspected` at once; GUI thread only, like every member.
  PageTheme(QWebEnginePage* inspected, shell::LogSink& log, QObject* parent = nullptr);
  ~PageTheme() override;

  // A fixed theme, or none: the page follows what the engine takes from the system.
  void apply(std::optional<shell::Theme> theme);

  // Runs `done` once the last applied theme is in force in the page (at once when nothing is on
  // its way), once it is known that it cannot be, or after `limit` without an answer (the theme
  // still takes effect when the answer comes).
  void when_applied(std::function<void()> done, std::chrono::milliseconds limit);

 private:
  enum class State { Attaching, Ready, Unavailable };

  void on_loaded(bool ok);
  void on_title(const QString& title);
  void send();
  bool settled() const;
  void run_waiters();
  void give_up(const std::string& why);
  void time_out();

  QPointer<QWebEnginePage> inspected_;
  QWebEnginePage* devtools_;
  shell::LogSink& log_;
  State state_ = State::Attaching;
  std::optional<shell::Theme> wanted_;
  std::optional<shell::Theme> sent_theme_;  // the theme of the last request sent
  bool unsent_ = false;  // wanted_ has not been sent yet
  int sent_ = 0;         // id of the last request sent
  int answered_ = 0;     // highest id answered
  std::vector<std::function<void()>> waiters_;
};

}  // namespace korvo::qt
