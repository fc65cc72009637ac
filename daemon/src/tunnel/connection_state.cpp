#include "tunnel/connection_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "logging/log.h"

namespace korvo::daemon {

namespace {

auto& log() {
  static const auto logger = logging::logger("korvovpn_service::tunnel::connection_state");
  return *logger;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string parent_of(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

// A folder of ours: owned by this user and not writable by others.
bool safe_dir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Creates the folder and its missing parents (0755); the last one gets `mode` and must be ours.
std::expected<void, int> create_state_dir(const std::string& dir, mode_t mode) {
  std::string path;
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    const mode_t m = pos == std::string::npos ? mode : 0755;
    if (mkdir(path.c_str(), m) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  if (!safe_dir(dir)) return std::unexpected(EACCES);
  return {};
}

}  // namespace

RuntimeEnv RuntimeEnv::from_process(std::string root_runtime_dir, std::string tmp_dir) {
  RuntimeEnv env;
  env.effective_uid = geteuid();
  env.xdg_runtime_dir = env_var("XDG_RUNTIME_DIR");
  env.home = env_var("HOME");
  env.root_runtime_dir = std::move(root_runtime_dir);
  env.tmp_dir = std::move(tmp_dir);
  env.stop = [](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  };
  return env;
}

namespace {

// An empty or relative XDG_RUNTIME_DIR would put state under the working folder: unset.
bool uses_xdg_runtime_dir(const RuntimeEnv& env) {
  return env.effective_uid != 0 && env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() &&
         env.xdg_runtime_dir->front() == '/';
}

}  // namespace

mode_t runtime_dir_mode(const RuntimeEnv& env) { return uses_xdg_runtime_dir(env) ? 0700 : 0755; }

std::string get_runtime_dir(const RuntimeEnv& env) {
  if (env.effective_uid == 0) return env.root_runtime_dir + "/korvovpn";
  if (uses_xdg_runtime_dir(env)) return *env.xdg_runtime_dir + "/korvovpn";
  if (env.home) {
    log().error("macOS daemon must be run as root via launchd");
    log().error("Cannot store state files in user directory");
    env.stop("macOS daemon must be run as root");
    // Only reached when a test's stop handler returns.
    return env.tmp_dir + "/korvovpn";
  }
  return env.tmp_dir + "/korvovpn";
}

std::string get_connection_state_path(const RuntimeEnv& env) {
  return get_runtime_dir(env) + "/.vpn_was_connected";
}

ConnectionStateCache::ConnectionStateCache(RuntimeEnv env) : env_(std::move(env)) {}

std::expected<void, std::string> ConnectionStateCache::save_connected_state() {
  const std::string path = get_connection_state_path(env_);
  log().debug("Saving connection state to: {}", path);
  const std::string dir = parent_of(path);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (auto r = create_state_dir(dir, runtime_dir_mode(env_)); !r) {
      return std::unexpected("Failed to create state directory: " + os_error_text(r.error()));
    }
  } else if (!safe_dir(dir)) {
    return std::unexpected("Failed to save connection state: " + os_error_text(EACCES));
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("Failed to save connection state: " + os_error_text(errno));
  }
  close(fd);
  log().info("Connection state saved");
  return {};
}

std::expected<void, std::string> ConnectionStateCache::delete_connected_state() {
  const std::string path = get_connection_state_path(env_);
  log().debug("Deleting connection state from: {}", path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    log().debug("Connection state file doesn't exist, nothing to delete");
    return {};
  }
  if (unlink(path.c_str()) != 0) {
    return std::unexpected("Failed to delete connection state: " + os_error_text(errno));
  }
  log().info("Connection state deleted");
  return {};
}

bool ConnectionStateCache::was_connected() {
  const std::string path = get_connection_state_path(env_);
  struct stat st {};
  const bool exists = lstat(path.c_str(), &st) == 0;
  log().debug("Checking connection state at: {} - exists: {}", path, exists ? "true" : "false");
  if (exists) {
    log().info("VPN was connected before daemon restart");
  } else {
    log().debug("VPN was not connected before daemon restart");
  }
  return exists;
}

}  // namespace korvo::daemon
