#include "common/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/fd_io.h"

namespace korvo {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Location {
  std::string folder;
  std::string name;
};

std::expected<Location, int> split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::unexpected(EINVAL);
  return Location{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The folder, opened only when it is a real folder of ours that others cannot write.
std::expected<int, int> open_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return std::unexpected(EACCES);
  }
  return fd;
}

}  // namespace

std::expected<void, int> write_state_file(const std::string& path, std::string_view data) {
  auto where = split(path);
  if (!where) return std::unexpected(where.error());
  auto folder_fd = open_folder(where->folder);
  if (!folder_fd) return std::unexpected(folder_fd.error());
  Fd folder(*folder_fd);

  std::random_device rd;
  const std::string tmp = "." + where->name + ".tmp" + std::to_string(rd());
  const int fd = ::openat(folder.get(), tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  Fd file(fd);
  int err = 0;
  if (auto written = write_all(file.get(), data); !written) err = written.error();
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0 && ::renameat(folder.get(), tmp.c_str(), folder.get(), where->name.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlinkat(folder.get(), tmp.c_str(), 0);
    return std::unexpected(err);
  }
  ::fsync(folder.get());
  return {};
}

std::expected<std::optional<std::string>, int> read_state_file(const std::string& path) {
  auto where = split(path);
  if (!where) return std::unexpected(where.error());
  auto folder_fd = open_folder(where->folder);
  if (!folder_fd) {
    if (folder_fd.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(folder_fd.error());
  }
  Fd folder(*folder_fd);
  const int fd = ::openat(folder.get(), where->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  Fd file(fd);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

std::expected<void, int> remove_state_file(const std::string& path) {
  auto where = split(path);
  if (!where) return std::unexpected(where.error());
  auto folder_fd = open_folder(where->folder);
  if (!folder_fd) {
    if (folder_fd.error() == ENOENT) return {};
    return std::unexpected(folder_fd.error());
  }
  Fd folder(*folder_fd);
  if (::unlinkat(folder.get(), where->name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(errno);
  }
  return {};
}

}  // namespace korvo
