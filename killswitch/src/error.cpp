/*
 * Renders an error as its kind's fixed prefix plus its text; InvalidConfig with "Invalid port: x"
 * displays as "Invalid configuration: Invalid port: x".
 */
#include "killswitch/error.h"

namespace korvo::killswitch {

std::string KillSwitchError::display() const {
  const char* prefix = "";
  switch (kind) {
    case Kind::DeviceOpen: prefix = "Failed to open /dev/pf: "; break;
    case Kind::IoctlFailed: prefix = "ioctl failed: "; break;
    case Kind::CommandFailed: prefix = "Command failed: "; break;
    case Kind::InvalidConfig: prefix = "Invalid configuration: "; break;
    case Kind::AlreadyInState: prefix = "Already in state: "; break;
  }
  return prefix + text;
}

}  // namespace korvo::killswitch
