#pragma once
// The command bridge of one page: a QWebChannel with one object, "korvo", whose `invoke` slot
// hands calls to the shell core and whose signals carry replies and events back. The caller of
// every call is this page's Webview (label and guarded URL), never anything in the message.

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "shell/app.h"
#include "shell/webview.h"

class QWebEnginePage;
class QWebChannel;

namespace korvo::qt {

// Adds a script that runs in the page's main frame when each document is created, before the
// page's own scripts.
void install_document_script(QWebEnginePage* page, const QString& name, const QString& source);

// A JavaScript string literal of `text`.
QString js_string(const QString& text);

class PageBridge final : public QObject {
  Q_OBJECT

 public:
  // Sets up the channel and the init scripts on `page`; the bridge belongs to the page.
  PageBridge(QWebEnginePage* page, shell::App& app, std::shared_ptr<shell::Webview> webview);
  ~PageBridge() override;

  const std::shared_ptr<shell::Webview>& webview() const { return webview_; }

  // The page-side script for a window label (qwebchannel.js is injected before it).
  static QString init_script(const QString& window_label);

 public Q_SLOTS:
  void invoke(const QString& command, const QString& args_json, int call_id);

 Q_SIGNALS:
  void settled(int call_id, bool ok, const QString& payload, bool binary);
  void event(int handler_id, const QString& event_json);

 private:
  shell::App& app_;
  std::shared_ptr<shell::Webview> webview_;
  // Counts the page's documents; replies to a previous document are dropped.
  std::uint64_t document_ = 0;
  QWebChannel* channel_;
};

}  // namespace korvo::qt
