#include "platform/file_manager.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "common/text.h"

namespace korvo::platform {

const FileManagerTools& default_file_manager_tools() {
  static const FileManagerTools tools{"/usr/bin/dbus-send", "/usr/bin/xdg-open"};
  return tools;
}

std::vector<std::pair<std::string, std::string>> desktop_session_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY",
                           "XAUTHORITY", "HOME", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  return env;
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

FileManager::Options FileManager::defaults() {
  Options options;
  options.runner = std::make_shared<SystemProcessRunner>();
  options.launch = [](const std::string& program, const std::vector<std::string>& args,
                      const ProcessOptions& process_options) {
    (void)launch_detached(program, args, process_options);
  };
  options.tools = default_file_manager_tools();
  options.session_env = desktop_session_env();
  return options;
}

void FileManager::reveal(std::string_view path) const {
  std::error_code ec;
  std::filesystem::path item = std::filesystem::absolute(std::filesystem::path(utf8_lossy(path)), ec);
  if (ec) return;
  ProcessOptions process_options;
  process_options.extra_env = options_.session_env;
  process_options.timeout = options_.call_timeout;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (options_.on_cancel) {
    process_options.on_cancel = [this, cancelled](std::function<void()> stop) {
      return options_.on_cancel([cancelled, stop = std::move(stop)] {
        cancelled->store(true);
        stop();
      });
    };
  }
  const auto timeout_ms = std::to_string(options_.call_timeout.count());
  auto shown = options_.runner->run(
      options_.tools.dbus_send,
      {"--session", "--print-reply", "--reply-timeout=" + timeout_ms, "--dest=org.freedesktop.FileManager1",
       "--type=method_call", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
       "array:string:" + file_uri(item.string()), "string:"},
      process_options);
  if ((shown && shown->success()) || cancelled->load()) return;
  // No file manager on the session bus: open the folder instead. Only a folder: the handler
  // would run a program for a file.
  const std::filesystem::path folder = item.parent_path();
  if (!std::filesystem::is_directory(folder, ec)) return;
  process_options.timeout.reset();
  if (options_.launch) options_.launch(options_.tools.xdg_open, {folder.string()}, process_options);
}

}  // namespace korvo::platform
