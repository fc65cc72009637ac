#pragma once
// Scope entries that the permission check grants a command: raw values from the capability data,
// compiled by the plugin's entry reader once per scope and type, then shared by every call.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/error.h"
#include "shell/json.h"

namespace korvo::shell {

// One scope as the capability gives it. `key` identifies it for the cache (for example
// "command:2" or "global:fs"); an empty key means "do not cache".
struct RawScope {
  std::string key;
  std::vector<Json> allowed;
  std::vector<Json> denied;
};

template <typename T>
struct ResolvedScope {
  std::vector<std::shared_ptr<const T>> allowed;
  std::vector<std::shared_ptr<const T>> denied;
};

template <typename T>
using EntryReader = std::function<std::expected<std::shared_ptr<const T>, std::string>(const Json&)>;

class ScopeCache {
 public:
  // Compiles every entry of `raw` with `reader`, or returns the one kept from an earlier call.
  // A failing entry fails the whole scope with the shell's scope error holding the reader's text.
  template <typename T>
  std::expected<std::shared_ptr<const ResolvedScope<T>>, ShellError> resolve(const RawScope& raw,
                                                                             const EntryReader<T>& reader) {
    const auto cache_key = std::make_pair(raw.key, std::type_index(typeid(T)));
    if (!raw.key.empty()) {
      std::lock_guard lock(mutex_);
      auto it = cache_.find(cache_key);
      if (it != cache_.end()) return std::static_pointer_cast<const ResolvedScope<T>>(it->second);
    }
    auto resolved = std::make_shared<ResolvedScope<T>>();
    for (const auto& [from, to] : {std::pair{&raw.allowed, &resolved->allowed},
                                   std::pair{&raw.denied, &resolved->denied}}) {
      for (const Json& value : *from) {
        auto entry = reader(value);
        if (!entry) return std::unexpected(ShellError{"invalid scope entry: " + entry.error()});
        to->push_back(std::move(*entry));
      }
    }
    std::shared_ptr<const ResolvedScope<T>> shared = resolved;
    if (!raw.key.empty()) {
      std::lock_guard lock(mutex_);
      cache_.emplace(cache_key, shared);
    }
    return shared;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::type_index>, std::shared_ptr<const void>> cache_;
};

}  // namespace korvo::shell
