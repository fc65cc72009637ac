#include "stock_plugins/opener.h"

#include "common/process.h"
#include "platform/file_manager.h"
#include "shell/wildcard.h"
#include "table_plugin.h"

namespace korvo::stock_plugins {
namespace {

struct UrlEntry {
  std::string pattern;
};

std::expected<std::shared_ptr<const UrlEntry>, std::string> read_url_entry(const Json& raw) {
  const Json* url = raw.is_object() ? shell::find_argument(raw, "url") : &raw;
  if (url == nullptr || !url->is_string()) return std::unexpected(std::string("expected {\"url\": text}"));
  return std::make_shared<const UrlEntry>(UrlEntry{url->get<std::string>()});
}

class OpenerPlugin final : public TablePlugin {
 public:
  explicit OpenerPlugin(OpenerActions actions) : TablePlugin("opener"), actions_(std::move(actions)) {
    on("open_url", [this](shell::Invoke& call) -> Reply {
      KORVO_TRY_ARG(url, shell::read_string_argument(call.arguments, "open_url", "url"));
      KORVO_TRY_ARG(with, shell::read_optional_string_argument(call.arguments, "open_url", "with"));
      if (with) return std::unexpected(std::string("opening with a chosen program is not allowed"));
      shell::EntryReader<UrlEntry> reader = &read_url_entry;
      auto scope = call.app->scopes().resolve<UrlEntry>(call.command_scope, reader);
      if (!scope) return std::unexpected(scope.error().text);
      if (!admitted(**scope, url)) return std::unexpected("Not allowed to open url " + url);
      if (!actions_.open_url) return std::unexpected(std::string("no URL handler"));
      if (auto opened = actions_.open_url(url); !opened) return std::unexpected(opened.error());
      return Json(nullptr);
    });
    // Asking the file manager over the session bus may take a while.
    on_task("reveal_item_in_dir", [this](shell::Invoke& call) -> Reply {
      KORVO_TRY_ARG(path, shell::read_string_argument(call.arguments, "reveal_item_in_dir", "path"));
      if (actions_.reveal) actions_.reveal(path);
      return Json(nullptr);
    });
  }

 private:
  static bool admitted(const shell::ResolvedScope<UrlEntry>& scope, const std::string& url) {
    for (const auto& entry : scope.denied) {
      if (url_pattern_matches(entry->pattern, url)) return false;
    }
    for (const auto& entry : scope.allowed) {
      if (url_pattern_matches(entry->pattern, url)) return true;
    }
    return false;
  }

  OpenerActions actions_;
};

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // "?" is part of URLs, never a wildcard.
  return shell::wildcard_match(pattern, url, {.question_mark = false, .separator = std::nullopt});
}

OpenerActions desktop_opener_actions() {
  OpenerActions actions;
  actions.open_url = [](const std::string& url) -> std::expected<void, std::string> {
    ProcessOptions options;
    options.extra_env = platform::desktop_session_env();
    auto launched = launch_detached(platform::default_file_manager_tools().xdg_open, {url}, options);
    if (!launched) return std::unexpected("failed to open " + url + ": " + launched.error().message());
    return {};
  };
  actions.reveal = [](const std::string& path) {
    platform::FileManager(platform::FileManager::defaults()).reveal(path);
  };
  return actions;
}

std::unique_ptr<shell::Plugin> opener_plugin(OpenerActions actions) {
  return std::make_unique<OpenerPlugin>(std::move(actions));
}

}  // namespace korvo::stock_plugins
