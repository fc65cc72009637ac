#include "run.h"

#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QLoggingCategory>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "app_config/app_context.h"
#include "app_config/app_dirs.h"
#include "asset_scheme.h"
#include "common/ip.h"
#include "desktop/app_settings.h"
#include "desktop/command_table.h"
#include "desktop/connector.h"
#include "desktop/log.h"
#include "desktop/managed_state.h"
#include "desktop/secure_storage.h"
#include "engine_switches.h"
#include "http_bridge/dns_resolver.h"
#include "http_bridge/plugin.h"
#include "korvo/provider_settings.h"
#include "main_window.h"
#include "page_bridge.h"
#include "page_theme.h"
#include "platform/file_manager.h"
#include "platform/secret_store.h"
#include "qt_clipboard.h"
#include "qt_main_thread.h"
#include "quit_signals.h"
#include "shell/authority.h"
#include "single_instance.h"
#include "stock_plugins/app.h"
#include "stock_plugins/event.h"
#include "stock_plugins/folders.h"
#include "stock_plugins/fs.h"
#include "stock_plugins/log.h"
#include "stock_plugins/opener.h"
#include "stock_plugins/os.h"
#include "stock_plugins/path.h"
#include "stock_plugins/positioner.h"
#include "stock_plugins/small.h"
#include "stock_plugins/store.h"
#include "stock_plugins/window.h"
#include "tray.h"
#include "window_behaviour.h"
#include KORVO_APP_ASSETS_HEADER

namespace korvo::qt {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A start-up failure that ends the process, as an unhandled failure of the shell would.
[[noreturn]] void die(const std::string& message) {
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  std::_Exit(101);
}

// Log records of the shell, its plugins and the window behaviour go to the one log file.
class FileLogSink final : public shell::LogSink {
 public:
  void write(shell::LogLevel level, std::string_view target, std::string_view message) override {
    spdlog::level::level_enum l = spdlog::level::trace;
    switch (level) {
      case shell::LogLevel::Trace:
        l = spdlog::level::trace;
        break;
      case shell::LogLevel::Debug:
        l = spdlog::level::debug;
        break;
      case shell::LogLevel::Info:
        l = spdlog::level::info;
        break;
      case shell::LogLevel::Warn:
        l = spdlog::level::warn;
        break;
      case shell::LogLevel::Error:
        l = spdlog::level::err;
        break;
    }
    desktop::log::write(l, target, message);
  }
};

// Builds the application context on a thread of its own with an 8 MiB stack while this thread
// waits: the context is large and built in one deep expression.
app_config::AppContext build_context_on_thread() {
  struct Job {
    std::expected<app_config::AppContext, std::string> result = std::unexpected(std::string());
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    pthread_setname_np(pthread_self(), "generated conte");  // "generated context creation"
    auto* j = static_cast<Job*>(arg);
    j->result = app_config::build_app_context(korvo::assets::KORVO_APP_ASSETS_FUNCTION());
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::cerr << "the generated context panicked during creation" << std::endl;
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

QByteArray read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace

int run(int argc, char** argv) {
  // Resolver list of the HTTP bridge: the provider's IPv4 resolver only.
  auto resolver = IpAddress::parse_v4(settings::kProviderResolverV4);
  if (!resolver) die("provider resolver address: " + resolver.error());
  auto dns_hook = http_bridge::create_dns_resolver({*resolver});

  auto app = std::make_unique<shell::App>();

  // The application's folders: all from HOME (and the XDG base variables).
  const app_config::EnvReader env = app_config::process_env();
  auto dirs = app_config::resolve_app_dirs(app_config::kIdentifier, env);
  if (!dirs) die("the application's folders: " + dirs.error());

  // A second launch ends here, before any window exists.
  SingleInstance instance = SingleInstance::acquire(dirs->data);
  if (instance.outcome() == SingleInstance::Outcome::AlreadyRunning) return 0;

  auto show_time = std::make_shared<desktop::WindowShowTime>();
  auto floating = std::make_shared<desktop::FloatingWindowState>();
  app->state().manage(show_time);
  app->state().manage(floating);

  // The one log destination.
  auto log_file = desktop::log::LogFile::start(dirs->log);
  if (!log_file) die("the log file cannot be opened: " + log_file.error());
  auto log_sink = std::make_shared<FileLogSink>();
  FileLogSink& log = *log_sink;
  app->register_plugin(stock_plugins::log_plugin(log_sink));
  if (!instance.unguarded().empty()) {
    log.write(shell::LogLevel::Error, "korvo_desktop_app_lib",
              "Single-instance lock not used, so another instance may run beside this one: " + instance.unguarded());
  }

  app->register_plugin(http_bridge::init_with_config(dns_hook));

  // The folders above were resolved from HOME, so it is set and absolute here.
  const stock_plugins::UserFolders folders{*dirs, *env("HOME"), std::filesystem::temp_directory_path()};
  auto file_manager_options = platform::FileManager::defaults();
  // Quit kills a reveal still waiting for the file manager.
  file_manager_options.on_cancel = [runtime = &app->runtime()](std::function<void()> stop) -> std::shared_ptr<void> {
    return std::make_shared<shell::TaskRunner::CancelRegistration>(runtime->on_cancel(std::move(stop)));
  };
  auto file_manager = std::make_shared<platform::FileManager>(std::move(file_manager_options));
  const stock_plugins::OsInfo os_info = stock_plugins::macos_info(env);
  app->register_plugin(stock_plugins::clipboard_plugin());
  app->register_plugin(stock_plugins::fs_plugin(folders));
  app->register_plugin(stock_plugins::os_plugin(os_info));
  // Default shortcuts and actions are suppressed by the window itself (no context menu, no zoom).
  app->register_plugin(stock_plugins::store_plugin(dirs->config));
  app->register_plugin(stock_plugins::opener_plugin(stock_plugins::desktop_opener_actions()));

  desktop::CommandTable commands(desktop::CommandTableOptions{
      .storage = std::make_shared<desktop::SecureStorage>(std::make_shared<platform::FileSecretStore>(
          desktop::secure_storage_root(dirs->data).string())),
      .reveal = [file_manager](std::string_view path) { file_manager->reveal(path); },
  });
  app->set_command_handler([&commands](shell::Invoke& invoke) { return commands.handle(invoke); });

  app_config::AppContext context = build_context_on_thread();
  const app_config::WindowSettings* main_settings = context.window(desktop::WindowBehaviour::kMainLabel);

  // The shell's own plugins, added when the application is built.
  app->register_plugin(stock_plugins::path_plugin(folders));
  app->register_plugin(stock_plugins::event_plugin());
  app->register_plugin(stock_plugins::window_plugin());
  app->register_plugin(stock_plugins::app_plugin(stock_plugins::AppIdentity{
      .name = context.product_name,
      .version = context.package_info.version.to_string(),
      .identifier = context.identifier,
      .shell_version = KORVO_VERSION_TEXT,
  }));
  app->register_plugin(stock_plugins::resources_plugin());

  // The page's console messages stay in the web view's console; QT_LOGGING_RULES="js=true"
  // brings them back to standard error.
  QLoggingCategory::setFilterRules(QStringLiteral("js=false"));
  // The scheme must be known before the application object exists.
  register_app_scheme();
  QApplication qt_app(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(context.product_name));
  QApplication::setQuitOnLastWindowClosed(false);
  // The icon of every window that sets none of its own; the pixels stay in the program.
  const app_config::Image& icon = context.default_window_icon;
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(
      QImage(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
             static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888))));

  QObject loop_anchor;
  auto main_thread = std::make_shared<QtMainThread>(&loop_anchor);
  app->set_main_thread(main_thread);
  app->set_gate(std::make_shared<shell::AccessGate>(context.access));
  app->set_clipboard(std::make_shared<QtClipboard>(main_thread));
  if (auto built = app->setup(); !built) die("error while building application: " + built.error());

  // Web content: the persistent profile under the data folder, served from the asset table.
  const EngineSwitches engine_switches;
  auto* profile = new QWebEngineProfile(QString::fromStdString(context.product_name));
  engine_switches.restore();
  profile->setPersistentStoragePath(QString::fromStdString((dirs->data / "webview").string()));
  profile->setCachePath(QString::fromStdString((dirs->cache / "webview").string()));
  auto* scheme = new AssetSchemeHandler(*context.assets, QString::fromStdString(std::string(app_config::kAppOrigin)),
                                        &log, profile);
  profile->installUrlSchemeHandler(kSchemeName, scheme);

  std::unique_ptr<MainView> view;
  std::function<void()> load_page = [] {};
  std::shared_ptr<QtWindowHost> window;
  std::shared_ptr<shell::Webview> webview;
  if (main_settings != nullptr && main_settings->create) {
    profile->setHttpUserAgent(QString::fromStdString(main_settings->user_agent));
    view = std::make_unique<MainView>(MainViewOptions{
        .title = QString::fromStdString(main_settings->title),
        .width = static_cast<int>(main_settings->width),
        .height = static_cast<int>(main_settings->height),
        .decorations = main_settings->decorations,
        .always_on_top = main_settings->always_on_top,
        .skip_taskbar = main_settings->skip_taskbar,
        .transparent = main_settings->transparent,
        .resizable = main_settings->resizable,
    });
    auto* page = new MainPage(profile, QString::fromStdString(std::string(app_config::kAppOrigin)), view.get());
    if (view->testAttribute(Qt::WA_TranslucentBackground)) page->setBackgroundColor(Qt::transparent);
    // The page shell is served at the origin's root, where the interface's routes begin.
    const std::string path = main_settings->url == "index.html" ? "" : main_settings->url;
    const QUrl start_url(QString::fromStdString(std::string(app_config::kAppOrigin) + "/" + path));
    webview = std::make_shared<shell::Webview>(main_settings->label, start_url.toString().toStdString());
    QObject::connect(page, &QWebEnginePage::urlChanged, page,
                     [webview](const QUrl& url) { webview->set_url(url.toString().toStdString()); });
    new PageBridge(page, *app, webview);
    install_document_script(page, "korvo-os",
                            "Object.defineProperty(window, '__KORVO_OS__', {value: Object.freeze(" +
                                QString::fromStdString(stock_plugins::os_page_values(os_info).dump()) +
                                "), enumerable: true});");
    view->setPage(page);
    // The theme the window is given reaches the page. The page is loaded by the set-up hook
    // after the stored theme is applied, so its first document starts with it.
    auto* page_theme = new PageTheme(page, log, page);
    load_page = [&view, start_url] {
      if (view) view->setUrl(start_url);
    };
    window = std::make_shared<QtWindowHost>(main_settings->label, view.get(), main_thread,
                                            [page_theme](std::optional<shell::Theme> theme) { page_theme->apply(theme); });
    app->add_window(window);
    stock_plugins::forward_focus_events(*app, *window);
  }

  std::unique_ptr<Tray> tray;
  std::unique_ptr<desktop::WindowBehaviour> behaviour;
  desktop::WindowStates states{
      .shown_at = [show_time] { return show_time->get(); },
      .set_shown_at =
          [show_time](desktop::WindowShowTime::Instant t) {
            show_time->set(t);
            return true;
          },
      .floating = [floating]() -> std::optional<bool> { return floating->get(); },
      .set_floating =
          [floating](bool f) {
            floating->set(f);
            return true;
          },
  };
  desktop::StartSteps steps{
      // Menu-bar programs here have no dock entry to leave out.
      .set_activation_policy = [] {},
      .add_positioner =
          [&app] {
            app->set_positioner(std::make_shared<stock_plugins::TrayPositioner>());
            auto plugin = stock_plugins::positioner_plugin();
            if (plugin->setup(*app)) app->register_plugin(std::move(plugin));
          },
      .create_tray =
          [&] {
            auto image = decode_largest_icon(read_resource(":/korvo/tray.ico"));
            if (!image) die("Failed to load icon: " + image.error());
            tray = std::make_unique<Tray>(
                *image, [&behaviour](const shell::TrayEvent& e) { behaviour->on_tray_event(e); },
                [&behaviour](const std::string& item) { behaviour->on_tray_menu(item); });
          },
      .set_app_settings =
          [&] {
            desktop::set_app_settings(
                desktop::settings_file_opener(dirs->config),
                [&window](desktop::Theme theme) {
                  if (window) {
                    (void)window->set_theme(theme == desktop::Theme::Dark ? shell::Theme::Dark : shell::Theme::Light);
                  }
                },
                *floating);
          },
      .open_ipc_connection = [&app]() -> std::expected<void, std::string> {
        auto endpoint = desktop::open_ipc_connection();
        if (!endpoint) return std::unexpected(endpoint.error());
        app->state().manage(std::make_shared<desktop::AppState>(desktop::AppState{*endpoint}));
        return {};
      },
  };
  desktop::BehaviourHooks hooks{
      .now = [] { return std::chrono::steady_clock::now(); },
      .exit = [](int status) { QCoreApplication::exit(status); },
      .fatal = [](const std::string& message) { die(message); },
      .print = [](std::string_view text) {
        std::cout << text;
        std::cout.flush();
      },
  };
  behaviour = std::make_unique<desktop::WindowBehaviour>(*app, log, std::move(states), std::move(steps),
                                                         std::move(hooks));
  if (window) {
    window->add_event_listener([&behaviour, &window](shell::WindowEvent e) { behaviour->on_window_event(*window, e); });
  }

  auto quit_signals = std::make_unique<QuitSignals>([&app, &loop_anchor] {
    // Commands in flight end now, also one that holds the main thread (reveal).
    app->runtime().cancel_all();
    QMetaObject::invokeMethod(&loop_anchor, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  // The set-up hook, once the loop runs.
  QTimer::singleShot(0, &loop_anchor, [&] {
    behaviour->init_app(false);
    load_page();
    behaviour->listen_floating();
    log.write(shell::LogLevel::Trace, "korvo_desktop_app_lib", "App setup completed");
  });

  const int status = qt_app.exec();

  // Quit: nothing more reaches the loop, the tray icon and the window go, running commands are
  // cancelled and joined, then the web view goes before its profile.
  main_thread->close();
  tray.reset();
  if (view) {
    view->blockSignals(true);  // its going is no focus loss for the window behaviour
    view->hide();
  }
  app->shutdown();
  view.reset();
  delete profile;
  behaviour.reset();
  quit_signals.reset();
  app.reset();
  return status;
}

}  // namespace korvo::qt
