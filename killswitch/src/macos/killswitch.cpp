/*
 * Owns one pf anchor on macOS. from_builder creates the anchors folder and checks that the
 * effective user owns it and that it has no group or other write bit. It then writes and validates
 * the rules file before yielding a kill switch. enable turns pf on and loads the file into the
 * anchor under com.apple/, reload_rules rewrites and reloads it, and disable flushes the anchor
 * and turns pf off. A move hands over the Pfctl and resets the source's, and destruction disables
 * pf only through an object that still holds one.
 */
#include "killswitch/macos/killswitch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/text.h"
#include "killswitch/builder.h"

namespace korvo::killswitch {
namespace {

constexpr const char* kAnchorParent = "com.apple/";

// Adds a slash only when dir lacks one: "/a/" and "/a" with "ks" both give "/a/ks", and an empty
// dir gives "/ks".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// mkdir -p with root-style modes; existing folders are accepted.
std::expected<void, int> create_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  // Any stat failure other than a missing path stops the walk with that errno.
  if (errno != ENOENT) return std::unexpected(errno);
  // Recursion climbs to the nearest existing ancestor and stops at the root, whose parent is
  // itself, or at a relative name with no parent. Folders are then made on the way back down.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_folders(dir.parent_path()); !up) return up;
  }
  // EEXIST is accepted in case the folder appeared between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

}  // namespace

MacOSKillSwitch::MacOSKillSwitch(Pfctl pfctl, std::string anchor_name, std::string rules_file)
    : pfctl_(std::move(pfctl)),
      anchor_name_(std::move(anchor_name)),
      rules_file_(std::move(rules_file)) {}

std::expected<MacOSKillSwitch, KillSwitchError> MacOSKillSwitch::from_builder(
    KillSwitchBuilder builder) {
  const std::string rules_file = join(builder.anchors_dir(), builder.anchor_name());
  // The folder is the rules file's parent, which lies deeper than anchors_dir when the anchor name
  // contains slashes.
  const std::filesystem::path folder = std::filesystem::path(rules_file).parent_path();

  if (auto made = create_folders(folder); !made) {
    return std::unexpected(KillSwitchError::command_failed("Failed to create anchor directory: " +
                                                           os_error_text(made.error())));
  }
  // pf loads whatever this folder holds as root: refuse one that someone else could change.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return std::unexpected(KillSwitchError::command_failed("Failed to create anchor directory: " +
                                                           os_error_text(errno)));
  }
  // The check uses the effective uid, so a process running as root needs a root-owned folder, and
  // any group or other write bit fails it.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(KillSwitchError::command_failed(
        "Failed to create anchor directory: " + folder.string() +
        " is not owned by this user or is writable by others"));
  }
  // This check comes after the folders are made, so a path refused here can still leave new
  // folders behind.
  if (!is_valid_utf8(rules_file)) {
    return std::unexpected(KillSwitchError::invalid_config("Invalid path"));
  }

  if (auto written = write_rules_file(builder.config(), rules_file, builder.pfctl()); !written) {
    return std::unexpected(written.error());
  }
  // Reached only after the file is written and validated, so a kill switch built here always
  // starts with a checked rules file on disk.
  return MacOSKillSwitch(builder.pfctl(), builder.anchor_name(), rules_file);
}

MacOSKillSwitch::MacOSKillSwitch(MacOSKillSwitch&& other) noexcept
    : pfctl_(std::move(other.pfctl_)),
      anchor_name_(std::move(other.anchor_name_)),
      rules_file_(std::move(other.rules_file_)) {
  // Reset so the moved-from object's destructor finds no Pfctl and leaves pf alone.
  other.pfctl_.reset();
}

MacOSKillSwitch& MacOSKillSwitch::operator=(MacOSKillSwitch&& other) noexcept {
  if (this != &other) {
    // The current kill switch is released first, which disables pf, before this object takes over
    // the other's anchor.
    release();
    pfctl_ = std::move(other.pfctl_);
    other.pfctl_.reset();
    anchor_name_ = std::move(other.anchor_name_);
    rules_file_ = std::move(other.rules_file_);
  }
  return *this;
}

MacOSKillSwitch::~MacOSKillSwitch() { release(); }

// Resetting after the disable makes a second release, as from the destructor after a move
// assignment, do nothing.
void MacOSKillSwitch::release() noexcept {
  if (!pfctl_) return;
  try {
    (void)disable();
  } catch (...) {
    // End of life cannot fail.
  }
  pfctl_.reset();
}

// An anchor name of "ks" gives "com.apple/ks".
std::string MacOSKillSwitch::anchor_path() const { return kAnchorParent + anchor_name_; }

// Refuses with InvalidConfig when the rules file is gone. pf is turned on before the anchor is
// loaded, so a failed load returns with pf already enabled.
std::expected<void, KillSwitchError> MacOSKillSwitch::enable() const {
  struct stat st {};
  if (::stat(rules_file_.c_str(), &st) != 0) {
    return std::unexpected(KillSwitchError::invalid_config("Anchor file not found: " + rules_file_));
  }
  if (auto on = pfctl_->enable(); !on) return on;
  return pfctl_->load_anchor_rules(anchor_path(), rules_file_);
}

// Validation comes before loading, so a rejected text stays in the file while the anchor keeps its
// previous rules.
std::expected<void, KillSwitchError> MacOSKillSwitch::reload_rules(const Config& config) const {
  if (auto written = write_rules_file(config, rules_file_, *pfctl_); !written) return written;
  return pfctl_->load_anchor_rules(anchor_path(), rules_file_);
}

// The flush result is ignored so that pf is still disabled; pfctl -d turns off pf as a whole, not
// only this anchor.
std::expected<void, KillSwitchError> MacOSKillSwitch::disable() const {
  (void)pfctl_->flush_anchor_rules(anchor_path());
  return pfctl_->disable();
}

std::expected<bool, KillSwitchError> MacOSKillSwitch::pf_status() const {
  return pfctl_->is_enabled();
}

}  // namespace korvo::killswitch
