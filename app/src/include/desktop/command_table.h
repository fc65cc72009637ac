#pragma once
// The application's own commands: twenty names, matched exactly. The nine secure-storage
// commands and `reveal_item_dir_macos` run at once on the calling thread; the ten daemon
// commands run as tasks of the shell's runtime. Arguments the readers refuse, and a missing
// `AppState` for a daemon command, are answered with the shell's errors before anything runs.
// "wireguard-info" goes out on the application's event bus.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/secure_storage.h"
#include "desktop/wireguard_ipc.h"
#include "shell/invoke.h"

namespace korvo::desktop {

struct CommandTableOptions {
  std::shared_ptr<SecureStorage> storage;
  // Shows a file in the desktop's file manager; never fails.
  std::function<void(std::string_view path)> reveal;

  // The program's own: the file-backed keychain in the user's data folder and the desktop's
  // file manager of this session.
  static CommandTableOptions defaults(const std::filesystem::path& app_data_dir);
};

// `reveal_item_dir_macos`: no result, no error, nothing logged.
void reveal_item_dir_macos(const std::function<void(std::string_view)>& reveal, std::string_view path);

class CommandTable {
 public:
  explicit CommandTable(CommandTableOptions options);

  // The shell's command handler: false when the name is not one of the twenty.
  bool handle(shell::Invoke& invoke) const;

 private:
  std::shared_ptr<const CommandTableOptions> options_;
};

}  // namespace korvo::desktop
