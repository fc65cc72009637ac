#include "page_bridge.h"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace korvo::qt {
namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QWebEngineScript document_creation_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

QString js_string(const QString& text) {
  QString out = "\"";
  for (QChar c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029) {
      out += QString("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void install_document_script(QWebEnginePage* page, const QString& name, const QString& source) {
  page->scripts().insert(document_creation_script(name, source));
}

PageBridge::PageBridge(QWebEnginePage* page, shell::App& app, std::shared_ptr<shell::Webview> webview)
    : QObject(page), app_(app), webview_(std::move(webview)), channel_(new QWebChannel(this)) {
  channel_->registerObject("korvo", this);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);
  install_document_script(page, "korvo-qwebchannel", read_resource(":/qtwebchannel/qwebchannel.js"));
  install_document_script(page, "korvo-ipc", init_script(QString::fromStdString(webview_->label())));

  // A new document: its predecessor's listeners and pending replies go with it.
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    ++document_;
    app_.events().forget_page(*webview_);
  });

  QPointer<PageBridge> self(this);
  webview_->set_event_sink([self](std::uint32_t handler, const std::string& event_json) {
    if (self) Q_EMIT self->event(static_cast<int>(handler), QString::fromStdString(event_json));
  });
}

PageBridge::~PageBridge() {
  webview_->set_event_sink(nullptr);
  app_.events().forget_page(*webview_);
}

QString PageBridge::init_script(const QString& window_label) {
  QString source = read_resource(":/korvo/init_script.js");
  source.replace("__KORVO_WINDOW_LABEL__", js_string(window_label));
  return source;
}

void PageBridge::invoke(const QString& command, const QString& args_json, int call_id) {
  QPointer<PageBridge> self(this);
  const std::uint64_t document = document_;
  app_.handle_ipc(command.toStdString(), args_json.toStdString(), webview_, [self, call_id, document](shell::IpcReply reply) {
    if (!self || self->document_ != document) return;
    Q_EMIT self->settled(call_id, reply.ok, QString::fromStdString(reply.payload), reply.binary);
  });
}

}  // namespace korvo::qt
