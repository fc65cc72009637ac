#include "shell/authority.h"

#include "shell/webview.h"
#include "shell/wildcard.h"

namespace korvo::shell {
namespace {

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

bool fits(const CommandGrant& grant, const Caller& caller) {
  // Grants admit only the application's own content.
  if (!caller.local) return false;
  return any_matches(grant.windows, caller.window) || any_matches(grant.webviews, caller.webview);
}

const CommandGrant* first_fitting(const std::vector<CommandGrant>& grants, const Caller& caller) {
  for (const auto& grant : grants) {
    if (fits(grant, caller)) return &grant;
  }
  return nullptr;
}

RawScope raw_scope(std::string key, const ScopeValues& values) {
  return RawScope{std::move(key), values.allowed, values.denied};
}

}  // namespace

bool LabelPattern::matches(std::string_view label) const { return wildcard_match(pattern_, label); }

std::expected<Admission, ShellError> CommandAuthority::resolve_access(std::string_view full_name,
                                                                      const Caller& caller) const {
  if (auto it = denied.find(full_name); it != denied.end() && first_fitting(it->second, caller)) {
    return std::unexpected(ShellError::not_allowed(full_name));
  }
  auto it = allowed.find(full_name);
  if (it == allowed.end()) return std::unexpected(ShellError::not_allowed(full_name));
  const CommandGrant* grant = first_fitting(it->second, caller);
  if (grant == nullptr) return std::unexpected(ShellError::not_allowed(full_name));

  Admission admission;
  if (grant->scope) {
    auto scope = command_scopes.find(*grant->scope);
    // A grant naming a scope that does not exist would widen it to "no restriction"; refuse.
    if (scope == command_scopes.end()) return std::unexpected(ShellError::not_allowed(full_name));
    admission.command_scope = raw_scope("command:" + std::to_string(*grant->scope), scope->second);
  }
  std::string_view plugin = full_name;
  if (plugin.starts_with("plugin:")) plugin.remove_prefix(7);
  plugin = plugin.substr(0, plugin.find('|'));
  if (auto global = global_scopes.find(plugin); global != global_scopes.end()) {
    admission.global_scope = raw_scope("global:" + std::string(plugin), global->second);
  }
  return admission;
}

bool is_at_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

Caller caller_of(const Webview& webview, std::string_view app_origin) {
  Caller caller{webview.label(), webview.label(), false};
  if (auto url = webview.url()) caller.local = is_at_origin(*url, app_origin);
  return caller;
}

std::expected<Admission, std::string> AccessGate::admit(std::string_view command, const Webview& webview) const {
  const Caller caller = caller_of(webview, policy_.app_origin);
  if (command.starts_with("plugin:")) {
    auto admitted = policy_.authority.resolve_access(command, caller);
    if (!admitted) return std::unexpected(admitted.error().text);
    return std::move(*admitted);
  }
  if (!caller.local || caller.window != policy_.app_command_window) {
    return std::unexpected(ShellError::not_allowed(command).text);
  }
  return Admission{};
}

}  // namespace korvo::shell
