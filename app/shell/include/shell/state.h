#pragma once
// Managed state: one shared object per type, put in by plugin set-up steps and read by commands.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace korvo::shell {

class StateManager {
 public:
  // Returns false (and keeps the existing object) when the type is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace korvo::shell
