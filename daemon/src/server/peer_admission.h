#pragma once
// Who may talk to the daemon: root and the user at the console. The socket is world-writable so
// that the desktop app can connect; the check happens on each accepted connection instead.

#include <sys/types.h>

#include <optional>
#include <string>

namespace korvo::daemon::server {

struct ConsoleUser {
  std::string seat_file = "/run/systemd/seats/seat0";  // logind's record of the active session
  std::string console_device = "/dev/console";

  // The active user of the seat, else the owner of the console device.
  std::optional<uid_t> uid() const;
};

// The peer's effective uid from the connection's credentials.
std::optional<uid_t> peer_uid(int fd);

// True when the peer is root or the console user.
bool admit_peer(int fd, const ConsoleUser& console);

}  // namespace korvo::daemon::server
