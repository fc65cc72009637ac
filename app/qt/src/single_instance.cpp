#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace korvo::qt {
namespace {

constexpr const char* kLockName = "instance.lock";

std::string error_text(int error) { return std::strerror(error); }

// What a file that is not a plain file is, for the reason text.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Why `name` (in the folder `dir`) could not be opened: what it is when it is no plain file, else
// the error.
std::string open_failure(int dir, const char* name, const std::string& path, int error) {
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return path + " is " + kind_of(st.st_mode);
  }
  return path + " cannot be opened: " + error_text(error);
}

// The folder, created when missing, opened without following a link; refused when it is not the
// user's own or others may write to it.
std::expected<int, std::string> open_own_folder(const std::filesystem::path& folder) {
  const std::string root = folder.string();
  if (root.empty() || root.front() != '/') return std::unexpected("the data folder \"" + root + "\" is not absolute");
  for (std::size_t pos = 1;;) {
    pos = root.find('/', pos);
    const std::string path = root.substr(0, pos);
    const bool last = pos == std::string::npos;
    if (!path.empty() && ::mkdir(path.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
      return std::unexpected(path + " cannot be created: " + error_text(errno));
    }
    if (last) break;
    ++pos;
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_failure(AT_FDCWD, root.c_str(), root, errno));
  struct stat st{};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = root + " cannot be examined: " + error_text(errno);
  } else if (st.st_uid != ::geteuid()) {
    refused = root + " is not owned by this user";
  } else if ((st.st_mode & 022) != 0) {
    refused = root + " is writable by others";
  }
  if (!refused.empty()) {
    ::close(fd);
    return std::unexpected(refused);
  }
  return fd;
}

}  // namespace

SingleInstance SingleInstance::acquire(const std::filesystem::path& folder) {
  auto dir = open_own_folder(folder);
  if (!dir) return SingleInstance(-1, Outcome::First, dir.error());
  const std::string path = (folder / kLockName).string();
  // Never through a link; children do not inherit the lock.
  const int fd = ::openat(*dir, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string why = open_failure(*dir, kLockName, path, errno);
    ::close(*dir);
    return SingleInstance(-1, Outcome::First, std::move(why));
  }
  ::close(*dir);
  struct stat st{};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = path + " cannot be examined: " + error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = path + " is " + kind_of(st.st_mode);
  } else if (st.st_uid != ::geteuid()) {
    refused = path + " is not owned by this user";
  }
  if (!refused.empty()) {
    ::close(fd);
    return SingleInstance(-1, Outcome::First, std::move(refused));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return SingleInstance(-1, Outcome::AlreadyRunning);
    return SingleInstance(-1, Outcome::First, path + " cannot be locked: " + error_text(error));
  }
  return SingleInstance(fd, Outcome::First);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_), unguarded_(std::move(other.unguarded_)) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvo::qt
