#include "server/control_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/text.h"
#include "logging/log.h"

namespace korvo::daemon::server {
namespace {

const std::shared_ptr<logging::Logger>& log() {
  static const auto logger = logging::logger("korvovpn_service");
  return logger;
}

std::string os_error() { return os_error_text(errno); }

// Creates missing folders (0755, the socket's own folder `mode`) and refuses one that another
// user could change.
std::expected<void, std::string> prepare_folder(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    const mode_t m = built == folder ? mode : 0755;
    if (::mkdir(built.c_str(), m) != 0 && errno != EEXIST) return std::unexpected(os_error());
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected("socket folder " + folder.string() + " is not owned by the daemon or is writable by others");
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ControlListener>, std::string> ControlListener::bind(const std::string& path,
                                                                                 mode_t folder_mode) {
  std::filesystem::path socket_path(path);
  if (socket_path.has_parent_path() && socket_path.parent_path() != socket_path.root_path()) {
    auto folder = socket_path.parent_path();
    log()->info("Creating socket directory: {}", folder.string());
    if (auto r = prepare_folder(folder, folder_mode); !r) return std::unexpected(r.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    log()->info("Removing existing socket file: {}", path);
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::string("path must be shorter than SUN_LEN"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    auto text = os_error();
    ::close(fd);
    return std::unexpected(text);
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    auto text = os_error();
    ::close(fd);
    return std::unexpected(text);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto text = os_error();
    ::close(fd);
    return std::unexpected(text);
  }
  return std::unique_ptr<ControlListener>(new ControlListener(fd, wake));
}

ControlListener::~ControlListener() {
  stop();
  ::close(fd_);
  ::close(wake_fd_);
}

int ControlListener::accept_connection(int listen_fd) {
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void ControlListener::start(ConsoleUser console, std::function<void(int fd)> serve, AcceptFn accept) {
  thread_ = std::thread([this, console = std::move(console), serve = std::move(serve), accept = std::move(accept)] {
    accept_loop(console, serve, accept);
  });
}

void ControlListener::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

bool ControlListener::pause_unless_stopped(std::chrono::milliseconds pause) {
  pollfd wake{wake_fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int r = ::poll(&wake, 1, static_cast<int>(left.count()));
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) return true;
  }
}

void ControlListener::accept_loop(ConsoleUser console, std::function<void(int fd)> serve, AcceptFn accept) {
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // A failed accept skips this attempt; serving goes on. The connection waiting stays
    // readable, so a failure that persists (no descriptors left) would spin: pause first.
    int conn = accept(fd_);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      if (!pause_unless_stopped(pause)) return;
      continue;
    }
    pause = std::chrono::milliseconds{0};
    if (!admit_peer(conn, console)) {
      ::close(conn);
      continue;
    }
    serve(conn);
  }
}

}  // namespace korvo::daemon::server
