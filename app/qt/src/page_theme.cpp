#include "page_theme.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <string>

#include "page_bridge.h"

namespace korvo::qt {
namespace {

constexpr const char* kLogTarget = "korvo_desktop_app_lib";
constexpr const char* kScriptName = "korvo-theme";

// Defines window.__KORVO_THEME__ with the theme given as the argument; update() is how the
// program tells the document of a change.
constexpr const char* kThemeScript = R"JS(
(function (initial) {
  'use strict';
  if (window.__KORVO_THEME__) return;
  let theme = initial;
  const changes = new EventTarget();
  Object.defineProperty(window, '__KORVO_THEME__', {
    enumerable: true,
    value: Object.freeze({
      get theme() { return theme; },
      addEventListener(type, listener) { changes.addEventListener(type, listener); },
      removeEventListener(type, listener) { changes.removeEventListener(type, listener); },
      update(next) {
        if (next === theme || (next !== 'dark' && next !== 'light' && next !== null)) return;
        theme = next;
        changes.dispatchEvent(new Event('change'));
      },
    }),
  });
})(%1);
)JS";

QString theme_value(std::optional<shell::Theme> theme) {
  if (!theme) return "null";
  return *theme == shell::Theme::Dark ? "\"dark\"" : "\"light\"";
}

std::string theme_name(std::optional<shell::Theme> theme) {
  if (!theme) return "system";
  return *theme == shell::Theme::Dark ? "dark" : "light";
}

}  // namespace

QString PageTheme::document_script(std::optional<shell::Theme> theme) {
  return QString::fromUtf8(kThemeScript).arg(theme_value(theme));
}

PageTheme::PageTheme(QWebEnginePage* page, shell::LogSink& log, QObject* parent)
    : QObject(parent), page_(page), log_(log) {
  install_document_script(page, kScriptName, document_script(theme_));
  // A document created while a change was on its way may have started with the theme before;
  // it is given the current one once it has loaded.
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool) { update_document(); });
}

void PageTheme::apply(std::optional<shell::Theme> theme) {
  theme_ = theme;
  if (page_) {
    QWebEngineScriptCollection& scripts = page_->scripts();
    for (const QWebEngineScript& old : scripts.find(kScriptName)) scripts.remove(old);
    install_document_script(page_, kScriptName, document_script(theme_));
    update_document();
  }
  log_.write(shell::LogLevel::Trace, kLogTarget, "Page colour scheme: " + theme_name(theme_));
}

void PageTheme::update_document() {
  if (!page_) return;
  page_->runJavaScript("window.__KORVO_THEME__ && window.__KORVO_THEME__.update(" + theme_value(theme_) + ")");
}

}  // namespace korvo::qt
