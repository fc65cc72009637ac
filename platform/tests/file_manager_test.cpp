/*
 * Tests for FileManager::reveal and file_uri. reveal first calls the FileManager1 ShowItems method
 * through dbus-send, with the configured session bus environment and reply timeout. If that call
 * fails or cannot be spawned, reveal hands the item's containing folder to the launcher, but only
 * when that folder exists. RecordingRunner and Recorder capture the dbus-send run and the launches
 * without starting anything. The last test uses a real private dbus-daemon that has no file
 * manager on it.
 */
#include "platform/file_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace korvo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only unreserved characters and '/' pass through; every other byte becomes %XX. '%' itself is
// encoded ("%41" becomes "%2541"), and "ü" becomes its two UTF-8 bytes, C3 and BC.
TEST(FileManager, FileUriEncodesEverythingButUnreservedAndSlash) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/u/.local/share/KorvoVPN.log", "file:///home/u/.local/share/KorvoVPN.log"},
      {"/a b,c", "file:///a%20b%2Cc"},
      {"/x'y\"z;$(rm)&|`", "file:///x%27y%22z%3B%24%28rm%29%26%7C%60"},
      {"/%41~_-", "file:///%2541~_-"},
      {"/Grüße", "file:///Gr%C3%BC%C3%9Fe"},
      {"/a\nb", "file:///a%0Ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

// Records what would have been run; answers dbus-send with `exit_code`, or a spawn error.
class RecordingRunner final : public ProcessRunner {
 public:
  // Set this to nullopt to make the spawn fail with ENOENT instead of exiting.
  std::optional<int> exit_code = 0;
  std::vector<std::vector<std::string>> runs;
  ProcessOptions last_options;
  std::expected<ProcessOutput, SpawnError> run(const std::string& program, const std::vector<std::string>& args,
                                               const ProcessOptions& options) override {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    runs.push_back(argv);
    last_options = options;
    if (!exit_code) return std::unexpected(SpawnError{ENOENT});
    ProcessOutput out;
    // A cancel that arrives while the program runs kills it, as the system runner does.
    bool killed = false;
    // If the manager's cancel hook calls stop during registration, killed is set before the result
    // is built, and the run reports SIGKILL. The registration is held until run returns.
    auto registration = options.on_cancel ? options.on_cancel([&] { killed = true; }) : nullptr;
    if (killed) {
      out.signal = SIGKILL;
    } else {
      out.exit_code = *exit_code;
    }
    return out;
  }
};

struct Recorder {
  // The runner is shared, so a test can change exit_code before calling manager() and read runs
  // afterwards.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::vector<std::vector<std::string>> launches;
  FileManager manager() {
    // The launcher lambda captures this, so the Recorder must outlive every manager it builds.
    return FileManager({runner,
                        [this](const std::string& program, const std::vector<std::string>& args, const ProcessOptions&) {
                          std::vector<std::string> argv{program};
                          argv.insert(argv.end(), args.begin(), args.end());
                          launches.push_back(argv);
                        },
                        {"/usr/bin/dbus-send", "/usr/bin/xdg-open"},
                        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
                        3000ms});
  }
};

std::vector<std::string> show_items(const std::string& uri) {
  // The expected dbus-send argv: the URI goes in a one-element string array, followed by an empty
  // string argument.
  return {"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
          "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"};
}

TEST(FileManager, ShowItemsOverTheSessionBusAndTheFolderAsFallback) {
  {
    Recorder s;
    s.manager().reveal("/var/log/Korvo VPN,x.log");
    // The blank becomes %20 and the comma becomes %2C.
    EXPECT_EQ(s.runner->runs, (std::vector<std::vector<std::string>>{show_items("file:///var/log/Korvo%20VPN%2Cx.log")}));
    EXPECT_EQ(s.runner->last_options.extra_env,
              (std::vector<std::pair<std::string, std::string>>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}));
    EXPECT_TRUE(s.launches.empty());
  }
  // Without a file manager the item's folder is opened, and only a folder: the desktop's handler
  // would open a file with whatever program handles it.
  const fs::path dir = fs::temp_directory_path() / ("korvo-reveal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file.txt") << "x";
  // A parent that is a folder gets xdg-open on that folder. A parent that is a regular file, or
  // one that does not exist, gets no launch at all.
  const std::pair<std::string, std::vector<std::vector<std::string>>> fallbacks[] = {
      {(dir / "folder" / "KorvoVPN.log").string(), {{"/usr/bin/xdg-open", (dir / "folder").string()}}},
      {(dir / "file.txt" / "KorvoVPN.log").string(), {}},
      {(dir / "no-such-folder" / "KorvoVPN.log").string(), {}},
  };
  // Both failures are covered: dbus-send exiting with status 1, and dbus-send failing to spawn.
  // Either way dbus-send is tried exactly once first.
  for (std::optional<int> failure : {std::optional<int>(1), std::optional<int>()}) {
    for (const auto& [item, launched] : fallbacks) {
      Recorder s;
      s.runner->exit_code = failure;
      s.manager().reveal(item);
      EXPECT_EQ(s.runner->runs.size(), 1u);
      EXPECT_EQ(s.launches, launched) << item;
    }
  }
  fs::remove_all(dir);
  {
    // Relative to the current folder; bytes that are not UTF-8 become U+FFFD.
    Recorder s;
    s.manager().reveal("logs/a\xff.log");
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(s.runner->runs, (std::vector<std::vector<std::string>>{show_items(file_uri(cwd + "/logs/a\xEF\xBF\xBD.log"))}));
  }
}

// A call stopped by quit is not treated as a failed call, so no folder fallback follows it.
TEST(FileManager, QuitDuringTheCallStopsItAndOpensNothing) {
  Recorder s;
  FileManager::Options options{s.runner, [&](const std::string& program, const std::vector<std::string>&,
                                             const ProcessOptions&) { s.launches.push_back({program}); },
                               {"/usr/bin/dbus-send", "/usr/bin/xdg-open"}, {}, 3000ms};
  // Quit has begun: a hook registered now runs at once.
  int registered = 0;
  // The hook is registered exactly once, for the dbus-send run, and a null registration is enough
  // here.
  options.on_cancel = [&](std::function<void()> stop) -> std::shared_ptr<void> {
    ++registered;
    stop();
    return nullptr;
  };
  FileManager(options).reveal("/var/log/KorvoVPN.log");
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(s.runner->runs.size(), 1u);
  EXPECT_TRUE(s.launches.empty());
}

TEST(FileManager, RealBusWithoutAFileManagerFallsBackToTheFolder) {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send"}) {
    ASSERT_TRUE(fs::exists(tool)) << tool << " missing (scripts/setup installs dbus)";
  }
  const fs::path dir = fs::temp_directory_path() / ("korvo-bus-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string bus = (dir / "bus").string();
  // A private bus with no activatable services, so nothing can answer for the file manager.
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path=" + bus + "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon as this child, so the destructor's kill and waitpid reach it.
  std::string config_arg = "--config-file=" + (dir / "bus.conf").string(), nofork = "--nofork";
  char* argv[] = {const_cast<char*>("/usr/bin/dbus-daemon"), config_arg.data(), nofork.data(), nullptr};
  struct Child {
    pid_t pid = -1;
    // Terminates and reaps the daemon however the test ends, including on a failed ASSERT.
    ~Child() {
      if (pid > 0 && ::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
    }
  } daemon;
  ASSERT_EQ(::posix_spawn(&daemon.pid, argv[0], nullptr, nullptr, argv, environ), 0);
  // The test waits up to 6000 × 10ms = 60s for the daemon to create its socket.
  for (int i = 0; i < 6000 && !fs::exists(bus); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(bus));

  std::vector<std::string> launched;
  // The real runner sends the call over the private bus, while launches are still only recorded.
  // The 10000ms timeout leaves room for the bus to answer that no one owns the name.
  FileManager manager({std::make_shared<SystemProcessRunner>(),
                       [&](const std::string& program, const std::vector<std::string>& args, const ProcessOptions&) {
                         launched = {program};
                         launched.insert(launched.end(), args.begin(), args.end());
                       },
                       default_file_manager_tools(),
                       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}},
                       10000ms});
  manager.reveal((dir / "KorvoVPN.log").string());
  // ShowItems fails because no service owns the file manager name, and dir exists, so it is the
  // folder handed to xdg-open.
  EXPECT_EQ(launched, (std::vector<std::string>{"/usr/bin/xdg-open", dir.string()}));

  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvo::platform
