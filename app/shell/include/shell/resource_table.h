#pragma once
// Per-web-view table of handles that commands hand out to web content as numeric ids. Ids are
// never reused within a table. Every failure is "The resource id {rid} is invalid.".

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "shell/error.h"

namespace korvo::shell {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // Qualified type name reported to the table (diagnostics only).
  virtual std::string_view resource_name() const = 0;
};

// Not synchronised; reach it through `WebviewResources::lock()`.
class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);

  // A new reference; the entry stays. Fails for an unknown id or an entry of another type.
  template <typename T>
  std::expected<std::shared_ptr<T>, ShellError> get(ResourceId rid) const {
    auto it = entries_.find(rid);
    if (it == entries_.end() || typeid(*it->second) != typeid(T)) {
      return std::unexpected(ShellError::invalid_resource(rid));
    }
    return std::static_pointer_cast<T>(it->second);
  }

  // Removes the entry and hands over the table's reference; the table is unchanged on failure.
  template <typename T>
  std::expected<std::shared_ptr<T>, ShellError> take(ResourceId rid) {
    auto found = get<T>(rid);
    if (found) entries_.erase(rid);
    return found;
  }

  // Removes the entry whatever its type. The removed handle is returned so that the caller can
  // release it after unlocking the table (its destructor may have work to do).
  std::expected<std::shared_ptr<Resource>, ShellError> close(ResourceId rid);

  // Removes every entry (the web view is going away); the handles are returned for release after
  // unlocking. Ids stay used.
  std::vector<std::shared_ptr<Resource>> clear();

  bool contains(ResourceId rid) const { return entries_.contains(rid); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<ResourceId, std::shared_ptr<Resource>> entries_;
  ResourceId next_id_ = 0;
};

// A web view's table with its lock. Hold the lock only around table operations, never while
// waiting for anything else.
class WebviewResources {
 public:
  class Locked {
   public:
    ResourceTable* operator->() { return &table_; }
    ResourceTable& operator*() { return table_; }

   private:
    friend class WebviewResources;
    Locked(std::mutex& m, ResourceTable& t) : lock_(m), table_(t) {}
    std::unique_lock<std::mutex> lock_;
    ResourceTable& table_;
  };

  Locked lock() { return Locked(mutex_, table_); }

 private:
  std::mutex mutex_;
  ResourceTable table_;
};

}  // namespace korvo::shell
