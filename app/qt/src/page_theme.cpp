#include "page_theme.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <string>

#include "page_bridge.h"

namespace korvo::qt {
namespace {

constexpr const char* kLogTarget = "korvo_desktop_app_lib";
constexpr const char* kReplyPrefix = "korvo-reply ";

// The DevTools page loads its document and nothing else: the front end's own scripts would
// enable domains on the window's page and keep emulation state of their own.
class DocumentOnly final : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const bool document = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame &&
                          info.requestUrl().scheme() == QLatin1String("devtools");
    if (!document) info.block(true);
  }
};

// Receives the protocol's answers in place of the front end and reports each request's answer
// through the page title, which the page object signals.
constexpr const char* kClientScript = R"JS(
(function () {
  'use strict';
  function answer(text) {
    let message;
    try {
      message = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      return;
    }
    if (!message || typeof message.id !== 'number') return;
    document.title = 'korvo-reply ' + message.id +
        (message.error ? ' error ' + String(message.error.message || '') : ' ok');
  }
  window.DevToolsAPI = {
    dispatchMessage: answer,
    dispatchMessageChunk: answer,  // these answers are small enough to come whole
    embedderMessageAck: function () {},
  };
})();
)JS";

std::string scheme_name(std::optional<shell::Theme> theme) {
  if (!theme) return "system";
  return *theme == shell::Theme::Dark ? "dark" : "light";
}

QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

PageTheme::PageTheme(QWebEnginePage* inspected, shell::LogSink& log, QObject* parent)
    : QObject(parent), inspected_(inspected), devtools_(new QWebEnginePage(this)), log_(log) {
  devtools_->setUrlRequestInterceptor(new DocumentOnly(devtools_));
  install_document_script(devtools_, "korvo-devtools-client", QString::fromUtf8(kClientScript));
  connect(devtools_, &QWebEnginePage::loadFinished, this, &PageTheme::on_loaded);
  connect(devtools_, &QWebEnginePage::titleChanged, this, &PageTheme::on_title);
  inspected->setDevToolsPage(devtools_);
}

PageTheme::~PageTheme() {
  if (inspected_) inspected_->setDevToolsPage(nullptr);
}

void PageTheme::apply(std::optional<shell::Theme> theme) {
  wanted_ = theme;
  unsent_ = true;
  if (state_ == State::Ready) send();
}

void PageTheme::when_applied(std::function<void()> done, std::chrono::milliseconds limit) {
  if (state_ == State::Unavailable || settled()) {
    done();
    return;
  }
  waiters_.push_back(std::move(done));
  QTimer::singleShot(limit, this, &PageTheme::time_out);
}

void PageTheme::time_out() {
  if (waiters_.empty()) return;
  log_.write(shell::LogLevel::Error, kLogTarget,
             "The page's colour scheme was not confirmed in time; the page is loaded without waiting for it");
  run_waiters();
}

bool PageTheme::settled() const { return !unsent_ && answered_ >= sent_; }

void PageTheme::on_loaded(bool ok) {
  if (state_ != State::Attaching) return;
  if (!ok) {
    give_up("the DevTools page did not load");
    return;
  }
  // The front end's host object exists only where the page was attached as a DevTools page.
  QPointer<PageTheme> self(this);
  devtools_->runJavaScript("typeof DevToolsHost", [self](const QVariant& type) {
    if (!self || self->state_ != State::Attaching) return;
    if (type.toString() != QLatin1String("object")) {
      self->give_up("the DevTools page has no host");
      return;
    }
    self->state_ = State::Ready;
    if (self->unsent_) self->send();
  });
}

void PageTheme::send() {
  unsent_ = false;
  sent_theme_ = wanted_;
  const int id = ++sent_;
  QJsonObject feature{{"name", "prefers-color-scheme"}, {"value", ""}};
  if (wanted_) feature["value"] = *wanted_ == shell::Theme::Dark ? "dark" : "light";
  const QJsonObject request{{"id", id},
                            {"method", "Emulation.setEmulatedMedia"},
                            {"params", QJsonObject{{"features", QJsonArray{feature}}}}};
  const QJsonObject to_embedder{{"id", id},
                                {"method", "dispatchProtocolMessage"},
                                {"params", QJsonArray{compact(request)}}};
  devtools_->runJavaScript("DevToolsHost.sendMessageToEmbedder(" + js_string(compact(to_embedder)) + ")");
}

void PageTheme::on_title(const QString& title) {
  if (!title.startsWith(QLatin1String(kReplyPrefix))) return;
  const QStringList parts = title.mid(static_cast<qsizetype>(std::char_traits<char>::length(kReplyPrefix))).split(' ');
  bool number = false;
  const int id = parts.value(0).toInt(&number);
  if (!number || id <= answered_ || id > sent_) return;
  answered_ = id;
  if (parts.value(1) == QLatin1String("error")) {
    const QString why = title.section(' ', 3);
    log_.write(shell::LogLevel::Error, kLogTarget,
               "The page's colour scheme was not changed: " + why.toStdString());
  } else if (id == sent_) {
    log_.write(shell::LogLevel::Trace, kLogTarget, "Page colour scheme: " + scheme_name(sent_theme_));
  }
  if (settled()) run_waiters();
}

void PageTheme::run_waiters() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiters) done();
}

void PageTheme::give_up(const std::string& why) {
  state_ = State::Unavailable;
  log_.write(shell::LogLevel::Error, kLogTarget,
             "The page's colour scheme cannot follow the window theme (" + why + "); it follows the system");
  run_waiters();
}

}  // namespace korvo::qt
