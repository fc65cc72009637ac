#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/fd_io.h"
#include "common/text.h"
#include "platform/secret_store.h"

namespace korvo::platform {

std::string sec_status_message(std::int32_t code) {
  switch (code) {
    case sec_status::kIo: return "I/O error.";
    case sec_status::kParam: return "One or more parameters passed to a function were not valid.";
    case sec_status::kNotAvailable: return "No keychain is available. You may need to restart your computer.";
    case sec_status::kReadOnly: return "This keychain cannot be modified.";
    case sec_status::kAuthFailed: return "The user name or passphrase you entered is not correct.";
    case sec_status::kNoSuchKeychain: return "The specified keychain could not be found.";
    case sec_status::kInvalidKeychain: return "The specified keychain is not a valid keychain file.";
    case sec_status::kDuplicateItem: return "The specified item already exists in the keychain.";
    case sec_status::kItemNotFound: return "The specified item could not be found in the keychain.";
    default: return "";
  }
}

std::string keychain_failure_text(const SecStatus& status) {
  const std::string message =
      status.message.empty() ? "error code " + std::to_string(status.code) : status.message;
  switch (status.code) {
    case sec_status::kInvalidKeychain:
    case sec_status::kNoSuchKeychain:
    case sec_status::kReadOnly:
    case sec_status::kNotAvailable:
      return "Couldn't access platform secure storage: " + message;
    default:
      return "Platform secure storage failure: " + message;
  }
}

namespace {

SecStatus from_errno(int err) {
  // Storage that cannot be reached maps to "not available"; the errno text keeps the detail.
  const std::int32_t code =
      (err == EACCES || err == EPERM || err == EROFS) ? sec_status::kNotAvailable : sec_status::kIo;
  return SecStatus{code, sec_status_message(code) + " " + os_error_text(err)};
}

SecStatus not_found() {
  return SecStatus{sec_status::kItemNotFound, sec_status_message(sec_status::kItemNotFound)};
}

bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Opens (creating when asked) a folder that must belong to us and be closed to others.
std::expected<int, SecStatus> open_private_dir(int parent, const std::string& name, bool create) {
  if (create && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(from_errno(errno));
  }
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(from_errno(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return std::unexpected(from_errno(EACCES));
  }
  return fd;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<int, SecStatus> open_root(const std::string& root, bool create) {
  if (create) {
    // Create missing parents of the root with ordinary modes; the root itself is private.
    std::string path;
    for (std::size_t pos = 1; pos != std::string::npos;) {
      pos = root.find('/', pos);
      path = root.substr(0, pos);
      if (pos != std::string::npos) ++pos;
      if (path.empty()) continue;
      const bool last = path.size() >= root.size();
      if (mkdir(path.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
        return std::unexpected(from_errno(errno));
      }
    }
  }
  return open_private_dir(AT_FDCWD, root, false);
}

// The private folder holding an item, after both names were checked; created when asked.
std::expected<int, SecStatus> open_item_dir(const std::string& root, const std::string& service,
                                            const std::string& account, bool create) {
  if (!valid_name(service) || !valid_name(account)) {
    return std::unexpected(SecStatus{sec_status::kParam, sec_status_message(sec_status::kParam)});
  }
  auto root_fd = open_root(root, create);
  if (!root_fd) return std::unexpected(root_fd.error());
  Fd owner(*root_fd);
  return open_private_dir(owner.get(), service, create);
}

}  // namespace

FileSecretStore::FileSecretStore(std::string root) : root_(std::move(root)) {}

std::expected<std::string, SecStatus> FileSecretStore::find(const std::string& service,
                                                            const std::string& account) {
  auto dir = open_item_dir(root_, service, account, false);
  if (!dir) return std::unexpected(dir.error());
  Fd dir_fd(*dir);
  const int fd = openat(dir_fd.get(), account.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(from_errno(errno));
  }
  Fd file(fd);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<void, SecStatus> FileSecretStore::write(const std::string& service,
                                                      const std::string& account,
                                                      const std::string& data) {
  auto dir = open_item_dir(root_, service, account, true);
  if (!dir) return std::unexpected(dir.error());
  Fd dir_fd(*dir);

  std::random_device rd;
  const std::string tmp = "." + account + ".tmp" + std::to_string(rd());
  const int fd = openat(dir_fd.get(), tmp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(from_errno(errno));
  Fd file(fd);
  if (auto written = write_all(file.get(), data); !written) {
    unlinkat(dir_fd.get(), tmp.c_str(), 0);
    return std::unexpected(from_errno(written.error()));
  }
  if (fsync(file.get()) != 0 || renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), account.c_str()) != 0) {
    const int err = errno;
    unlinkat(dir_fd.get(), tmp.c_str(), 0);
    return std::unexpected(from_errno(err));
  }
  fsync(dir_fd.get());
  return {};
}

std::expected<void, SecStatus> FileSecretStore::modify(const std::string& service,
                                                       const std::string& account,
                                                       const std::string& data) {
  auto existing = find(service, account);
  if (!existing) return std::unexpected(existing.error());
  return write(service, account, data);
}

std::expected<void, SecStatus> FileSecretStore::add(const std::string& service,
                                                    const std::string& account,
                                                    const std::string& data) {
  auto existing = find(service, account);
  if (existing) {
    return std::unexpected(
        SecStatus{sec_status::kDuplicateItem, sec_status_message(sec_status::kDuplicateItem)});
  }
  return write(service, account, data);
}

std::expected<void, SecStatus> FileSecretStore::remove(const std::string& service,
                                                       const std::string& account) {
  auto dir = open_item_dir(root_, service, account, false);
  if (!dir) return std::unexpected(dir.error());
  Fd dir_fd(*dir);
  if (unlinkat(dir_fd.get(), account.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(from_errno(errno));
  }
  return {};
}

}  // namespace korvo::platform
