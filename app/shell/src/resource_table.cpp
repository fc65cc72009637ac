#include "shell/resource_table.h"

namespace korvo::shell {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  // Ids start at 1 and only grow; an id that was handed out never names another handle.
  ResourceId rid = ++next_id_;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

std::expected<std::shared_ptr<Resource>, ShellError> ResourceTable::close(ResourceId rid) {
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::unexpected(ShellError::invalid_resource(rid));
  std::shared_ptr<Resource> released = std::move(it->second);
  entries_.erase(it);
  return released;
}

std::vector<std::shared_ptr<Resource>> ResourceTable::clear() {
  std::vector<std::shared_ptr<Resource>> released;
  released.reserve(entries_.size());
  for (auto& [rid, resource] : entries_) released.push_back(std::move(resource));
  entries_.clear();
  return released;
}

}  // namespace korvo::shell
