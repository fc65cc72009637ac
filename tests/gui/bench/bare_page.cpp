// A bare web-engine page: the floor that KorvoVPN's footprint and start-up are measured against.
// One 340 x 620 window showing one small page with a line of text, in the engine's default
// profile, with nothing else: no scheme, no channel, no tray. SIGTERM and SIGINT end the loop.
// With --engine-switches the engine gets KorvoVPN's own switches, handed over the same way.
#include <QApplication>
#include <QSocketNotifier>
#include <QWebEngineView>
#include <csignal>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_switches.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  (void)!write(signal_pipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) return 1;
  QSocketNotifier quit(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&quit, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  // The engine reads its switches when the view's page makes the default profile.
  std::optional<korvo::qt::EngineSwitches> switches;
  if (QCoreApplication::arguments().contains(QStringLiteral("--engine-switches"))) switches.emplace();
  QWebEngineView view;
  view.page();
  if (switches) switches->restore();
  view.setWindowTitle("bare page");
  view.setFixedSize(340, 620);
  view.setHtml(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>bare page</title></head>"
      "<body style=\"margin:0;background:#f2f1f7;color:#251231;font:16px sans-serif\">"
      "<p style=\"padding:24px\">A bare page of the web engine.</p></body></html>");
  view.show();
  const int status = app.exec();
  return status;
}
