#pragma once
// Showing a file in the desktop's file manager, as the Finder's "reveal" does: the D-Bus
// FileManager1.ShowItems call (through dbus-send), or, when no file manager answers on the
// session bus, the item's folder opened with the desktop's handler (xdg-open). Both programs are
// started by absolute path with an argv array, never through a shell.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"

namespace korvo::platform {

struct FileManagerTools {
  std::string dbus_send;
  std::string xdg_open;
};

const FileManagerTools& default_file_manager_tools();

// The variables of the user's desktop session that these tools need (session bus, display),
// taken from this process's environment; the process runner passes nothing on by itself.
std::vector<std::pair<std::string, std::string>> desktop_session_env();

// "file://" and the path with every byte but unreserved characters and "/" percent-encoded, so
// that the URI holds no character that dbus-send's argument syntax or a file manager could
// read specially (a comma would split dbus-send's array).
std::string file_uri(std::string_view absolute_path);

using Launch = std::function<void(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options)>;

class FileManager {
 public:
  struct Options {
    std::shared_ptr<ProcessRunner> runner;
    Launch launch;
    FileManagerTools tools;
    std::vector<std::pair<std::string, std::string>> session_env;
    std::chrono::milliseconds call_timeout{10000};
    // Quit: kills the D-Bus call still running, and nothing more is started.
    CancelHook on_cancel;
  };
  // The system runner, detached launches, the default tools and this process's session.
  static Options defaults();

  explicit FileManager(Options options) : options_(std::move(options)) {}

  // Brings up a window of the item's folder with the item selected. A relative path is taken
  // from the current folder; bytes that are not UTF-8 become U+FFFD. Never fails: a path that
  // cannot be shown changes nothing.
  void reveal(std::string_view path) const;

 private:
  Options options_;
};

}  // namespace korvo::platform
