#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace korvo::qt {
namespace {

// The folder, created when missing, opened without following a link; -1 when it is not the
// user's own or others may write to it.
int open_own_folder(const std::filesystem::path& folder) {
  const std::string root = folder.string();
  if (root.empty() || root.front() != '/') return -1;
  for (std::size_t pos = 1;;) {
    pos = root.find('/', pos);
    const std::string path = root.substr(0, pos);
    const bool last = pos == std::string::npos;
    if (!path.empty() && ::mkdir(path.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) return -1;
    if (last) break;
    ++pos;
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SingleInstance SingleInstance::acquire(const std::filesystem::path& folder) {
  const int dir = open_own_folder(folder);
  if (dir < 0) return SingleInstance(-1, Outcome::First);
  // Never through a link; children do not inherit the lock.
  const int fd = ::openat(dir, "instance.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return SingleInstance(-1, Outcome::First);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return SingleInstance(-1, Outcome::First);
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return SingleInstance(-1, Outcome::AlreadyRunning);
  }
  return SingleInstance(fd, Outcome::First);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvo::qt
