#pragma once
// The window's theme in its page: `window.__KORVO_THEME__` holds "dark", "light" or null (the
// window follows the system) and fires "change" when it changes. Every document has it before its
// own scripts run, with the theme of the moment, so its first paint already has the right colours;
// the page's style sheet applies a fixed theme itself and otherwise follows the system's
// "prefers-color-scheme".

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "shell/log.h"
#include "shell/window_host.h"

class QWebEnginePage;

namespace korvo::qt {

class PageTheme final : public QObject {
  Q_OBJECT

 public:
  // Installs the document script on `page`; GUI thread only, like every member.
  PageTheme(QWebEnginePage* page, shell::LogSink& log, QObject* parent = nullptr);

  // A fixed theme, or none: the page follows the system. Takes effect in the current document
  // and in every later one.
  void apply(std::optional<shell::Theme> theme);

  // The script that defines `window.__KORVO_THEME__` with `theme` in a new document.
  static QString document_script(std::optional<shell::Theme> theme);

 private:
  void update_document();

  QPointer<QWebEnginePage> page_;
  shell::LogSink& log_;
  std::optional<shell::Theme> theme_;
};

}  // namespace korvo::qt
