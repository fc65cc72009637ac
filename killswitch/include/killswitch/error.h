#pragma once
// The kill-switch library's error: a kind and its text; displayed as the kind's prefix followed
// directly by the text.

#include <string>

namespace korvo::killswitch {

struct KillSwitchError {
  enum class Kind { DeviceOpen, IoctlFailed, CommandFailed, InvalidConfig, AlreadyInState };

  Kind kind = Kind::CommandFailed;
  std::string text;

  static KillSwitchError command_failed(std::string text) {
    return {Kind::CommandFailed, std::move(text)};
  }
  static KillSwitchError invalid_config(std::string text) {
    return {Kind::InvalidConfig, std::move(text)};
  }

  std::string display() const;
  bool operator==(const KillSwitchError&) const = default;
};

}  // namespace korvo::killswitch
