#pragma once
// The desktop application's one log: every target logger of the process writes through the
// shared registry (common/logging.h) into "KorvoVPN.log" in the application's log folder.
// Lines: "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message", UTC, every level from TRACE.

#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvo::desktop::log {

inline constexpr std::string_view kFileName = "KorvoVPN.log";
// A file larger than this at start is replaced by a new one; it is not looked at again later.
inline constexpr std::uintmax_t kSizeLimit = 40'000;

// Targets of the back end's modules.
inline constexpr std::string_view kTargetLib = "korvo_desktop_app_lib";
inline constexpr std::string_view kTargetAppSettings = "korvo_desktop_app_lib::utils::app_settings";
inline constexpr std::string_view kTargetAppIpc = "korvo_desktop_app_lib::utils::app_ipc";
inline constexpr std::string_view kTargetWireguard = "korvo_desktop_app_lib::ipc::wireguard_ipc::wireguard";
inline constexpr std::string_view kTargetAppEmit = "korvo_desktop_app_lib::ipc::wireguard_ipc::app_emit";
inline constexpr std::string_view kTargetAccountStore =
    "korvo_desktop_app_lib::secure_storage::secure_account_store";
inline constexpr std::string_view kTargetWireguardStore =
    "korvo_desktop_app_lib::secure_storage::secure_wireguard_store";
inline constexpr std::string_view kTargetCleanupStore =
    "korvo_desktop_app_lib::secure_storage::secure_cleanup_store";

// The formatter of one log line (UTC time stamps).
std::unique_ptr<spdlog::formatter> make_line_formatter();

// The open log file. While it lives, every target logger's records are appended to it; the
// destructor detaches it again.
class LogFile {
 public:
  // Creates the folder when missing; a file of more than kSizeLimit bytes is deleted first.
  static std::expected<std::unique_ptr<LogFile>, std::string> start(const std::filesystem::path& folder);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, std::shared_ptr<spdlog::sinks::sink> sink)
      : path_(std::move(path)), sink_(std::move(sink)) {}
  std::filesystem::path path_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// The logger of a target (a module path such as "korvo_desktop_app_lib::tray"); safe from any
// thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// One record, for callers that carry the level as data (the log plugin, the page's log calls).
void write(spdlog::level::level_enum level, std::string_view target, std::string_view message);

}  // namespace korvo::desktop::log
