#include "server/peer_admission.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "common/decimal.h"

namespace korvo::daemon::server {

std::optional<uid_t> ConsoleUser::uid() const {
  std::ifstream seat(seat_file);
  for (std::string line; std::getline(seat, line);) {
    constexpr std::string_view key = "ACTIVE_UID=";
    if (line.starts_with(key)) {
      if (auto v = parse_decimal<std::uint32_t>(std::string_view(line).substr(key.size()))) return *v;
    }
  }
  struct stat st {};
  if (::stat(console_device.c_str(), &st) == 0) return st.st_uid;
  return std::nullopt;
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool admit_peer(int fd, const ConsoleUser& console) {
  auto uid = peer_uid(fd);
  if (!uid) return false;
  if (*uid == 0) return true;
  auto console_uid = console.uid();
  return console_uid && *console_uid == *uid;
}

}  // namespace korvo::daemon::server
