/*
 * Returns one Logger per target name and builds it on the first request under a mutex. Its level
 * is trace, so filtering is left to the shared root sink.
 */
#include "logging/log.h"

#include <map>
#include <mutex>

namespace korvo::logging {

std::shared_ptr<Logger> logger(const std::string& target) {
  static std::mutex mutex;
  // The map is allocated on the heap and never deleted, so it has no static destructor.
  static auto* const loggers = new std::map<std::string, std::shared_ptr<Logger>>;
  std::lock_guard lock(mutex);
  if (auto it = loggers->find(target); it != loggers->end()) return it->second;
  auto inner = std::make_shared<spdlog::logger>(target, root_sink());
  inner->set_level(spdlog::level::trace);
  auto logger = std::make_shared<Logger>(std::move(inner));
  loggers->emplace(target, logger);
  return logger;
}

}  // namespace korvo::logging
