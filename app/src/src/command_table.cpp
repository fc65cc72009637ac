#include "desktop/command_table.h"

#include <algorithm>
#include <array>

#include "desktop/control_json.h"
#include "desktop/strict_reader.h"
#include "platform/file_manager.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/error.h"

namespace korvo::desktop {
namespace {

using shell::Invoke;
using shell::Json;
using shell::ShellError;

// The argument `key`, read by `read`; refusals in the shell's invalid-arguments form.
template <typename Read>
auto argument(const Invoke& invoke, std::string_view key, Read read)
    -> std::expected<typename decltype(read(std::declval<const Json&>()))::value_type, ShellError> {
  const Json* value = shell::find_argument(invoke.arguments, key);
  if (value == nullptr) {
    return std::unexpected(ShellError::invalid_args(
        invoke.command, key, "command " + invoke.command + " missing required key " + std::string(key)));
  }
  auto read_value = read(*value);
  if (!read_value) return std::unexpected(ShellError::invalid_args(invoke.command, key, read_value.error()));
  return std::move(*read_value);
}

auto read_flag = [](const Json& v) { return reader::read_bool(v, reader::NullWord::Null); };
auto read_text = [](const Json& v) { return reader::read_string(v, reader::NullWord::Null); };

void reject(Invoke& invoke, const ShellError& error) { invoke.reject(Json(error.text)); }

template <typename T>
void answer(Invoke& invoke, const std::expected<T, std::string>& result, Json (*to)(const T&)) {
  if (result) {
    invoke.resolve(to(*result));
  } else {
    invoke.reject(Json(result.error()));
  }
}

Json true_json(const bool&) { return Json(true); }

// A keychain set command: its record from the argument `key`, stored by `store`.
template <typename Read, typename Store>
void set_record(Invoke& invoke, std::string_view key, Read read, Store store) {
  auto record = argument(invoke, key, read);
  if (!record) return reject(invoke, record.error());
  answer(invoke, store(*record), true_json);
}
Json account_json(const AccountInformation& r) { return to_json(r); }
Json wireguard_json(const WireGuardDefaultConfig& r) { return to_json(r); }
Json cleanup_json(const PendingCleanup& r) { return to_json(r); }

// Resolves with the reply or rejects with the failure reply, both as `Response` objects.
template <typename Reply>
void answer_daemon(Invoke& invoke, const std::expected<Reply, wireguard::Response>& result) {
  if (result) {
    invoke.resolve(control_json::to_json(*result));
  } else {
    invoke.reject(control_json::to_json(result.error()));
  }
}

// A daemon command's task: its own argument first, then `AppState`, then the body.
void run_daemon_command(Invoke& invoke) {
  const std::string& name = invoke.command;
  shell::App* app = invoke.app;
  const EmitFn emit = [app](const std::string& event, const Json& payload) -> std::expected<void, std::string> {
    app->events().emit(event, payload);
    return {};
  };
  std::shared_ptr<AppState> state;
  auto need_state = [&]() -> bool {
    auto managed = invoke.app != nullptr ? invoke.app->state().try_get<AppState>() : nullptr;
    if (!managed) {
      reject(invoke, ShellError::state_not_managed(name, "state"));
      return false;
    }
    // The command's own copy of the endpoint, ended by the quit of the runtime it runs on.
    state = std::make_shared<AppState>(*managed);
    state->endpoint.runtime = &invoke.app->runtime();
    return true;
  };

  if (name == "set_wireguard_configuration") {
    auto config = argument(invoke, "config", control_json::read_wireguard_configuration);
    if (!config) return reject(invoke, config.error());
    if (!need_state()) return;
    answer_daemon(invoke, set_wireguard_configuration(*config, *state, emit));
  } else if (name == "set_wireguard_status") {
    auto config = argument(invoke, "config", control_json::read_toggle);
    if (!config) return reject(invoke, config.error());
    if (!need_state()) return;
    answer_daemon(invoke, set_wireguard_status(*config, *state, emit));
  } else if (name == "get_wireguard_status") {
    if (!need_state()) return;
    answer_daemon(invoke, get_wireguard_status(*state, emit));
  } else if (name == "get_wireguard_configuration") {
    if (!need_state()) return;
    answer_daemon(invoke, get_wireguard_configuration(*state));
  } else if (name == "set_wireguard_optional") {
    auto config = argument(invoke, "config", control_json::read_optional_configuration);
    if (!config) return reject(invoke, config.error());
    if (!need_state()) return;
    answer_daemon(invoke, set_wireguard_optional(*config, *state));
  } else if (name == "update_wireguard_configuration") {
    auto config = argument(invoke, "config", control_json::read_update_request);
    if (!config) return reject(invoke, config.error());
    if (!need_state()) return;
    answer_daemon(invoke, update_wireguard_configuration(*config, *state));
  } else if (name == "set_kill_switch") {
    auto status = argument(invoke, "status", read_flag);
    if (!status) return reject(invoke, status.error());
    if (!need_state()) return;
    answer_daemon(invoke, set_kill_switch(*status, *state));
  } else if (name == "set_auto_connect_startup") {
    auto status = argument(invoke, "status", read_flag);
    if (!status) return reject(invoke, status.error());
    if (!need_state()) return;
    answer_daemon(invoke, set_auto_connect_startup(*status, *state));
  } else if (name == "get_initial_state") {
    if (!need_state()) return;
    auto result = get_initial_state(*state);
    if (result) {
      invoke.resolve(control_json::to_json(*result));
    } else {
      invoke.reject(Json(result.error()));
    }
  } else if (name == "remove_all_config") {
    if (!need_state()) return;
    answer_daemon(invoke, remove_all_config(*state));
  }
}

constexpr std::array<std::string_view, 10> kDaemonCommands{
    "set_wireguard_configuration", "set_wireguard_status",   "get_wireguard_status",
    "get_wireguard_configuration", "set_wireguard_optional", "update_wireguard_configuration",
    "set_kill_switch",             "set_auto_connect_startup", "get_initial_state",
    "remove_all_config"};

}  // namespace

CommandTableOptions CommandTableOptions::defaults(const std::filesystem::path& app_data_dir) {
  CommandTableOptions options;
  options.storage = std::make_shared<SecureStorage>(
      std::make_shared<platform::FileSecretStore>(secure_storage_root(app_data_dir).string()));
  auto manager = std::make_shared<const platform::FileManager>(platform::FileManager::defaults());
  options.reveal = [manager](std::string_view path) { manager->reveal(path); };
  return options;
}

void reveal_item_dir_macos(const std::function<void(std::string_view)>& reveal, std::string_view path) {
  if (reveal) reveal(path);
}

CommandTable::CommandTable(CommandTableOptions options)
    : options_(std::make_shared<const CommandTableOptions>(std::move(options))) {}

bool CommandTable::handle(Invoke& invoke) const {
  const std::string& name = invoke.command;
  SecureStorage& storage = *options_->storage;

  if (name == "set_account_secret") {
    set_record(invoke, "account", read_account, [&](const auto& r) { return storage.set_account_secret(r); });
  } else if (name == "get_account_secret") {
    answer(invoke, storage.get_account_secret(), account_json);
  } else if (name == "delete_account_secret") {
    answer(invoke, storage.delete_account_secret(), true_json);
  } else if (name == "set_wireguard_secret") {
    set_record(invoke, "config", read_wireguard_config, [&](const auto& r) { return storage.set_wireguard_secret(r); });
  } else if (name == "get_wireguard_secret") {
    answer(invoke, storage.get_wireguard_secret(), wireguard_json);
  } else if (name == "delete_wireguard_secret") {
    answer(invoke, storage.delete_wireguard_secret(), true_json);
  } else if (name == "set_cleanup_secret") {
    set_record(invoke, "cleanup", read_pending_cleanup, [&](const auto& r) { return storage.set_cleanup_secret(r); });
  } else if (name == "get_cleanup_secret") {
    answer(invoke, storage.get_cleanup_secret(), cleanup_json);
  } else if (name == "delete_cleanup_secret") {
    answer(invoke, storage.delete_cleanup_secret(), true_json);
  } else if (name == "reveal_item_dir_macos") {
    auto path = argument(invoke, "path", read_text);
    if (!path) {
      reject(invoke, path.error());
    } else {
      reveal_item_dir_macos(options_->reveal, *path);
      invoke.resolve(Json(nullptr));
    }
  } else if (std::find(kDaemonCommands.begin(), kDaemonCommands.end(), name) != kDaemonCommands.end()) {
    if (invoke.app == nullptr) {
      reject(invoke, ShellError::state_not_managed(name, "state"));
      return true;
    }
    invoke.app->runtime().spawn([call = std::move(invoke)]() mutable { run_daemon_command(call); });
  } else {
    return false;
  }
  return true;
}

}  // namespace korvo::desktop
