/*
 * Drives pf by running the pfctl program through a shared ProcessRunner and reading its exit
 * status and text output. enable, disable, loading and flushing each follow their command with a
 * query: pfctl -s info for the first two and an anchor rule listing for the others. A command that
 * exits cleanly but leaves pf in the wrong state therefore still fails. Known "already" messages
 * on stderr count as success, and every other failure becomes a CommandFailed error.
 */
#include "killswitch/macos/pf_ioctl.h"

#include <string_view>

namespace korvo::killswitch {
namespace {

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// True for an empty text or whitespace alone, which is how an empty rule listing is recognised.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

KillSwitchError failed(std::string text) { return KillSwitchError::command_failed(std::move(text)); }

}  // namespace

Pfctl::Pfctl(std::shared_ptr<ProcessRunner> runner, std::string program)
    : runner_(std::move(runner)), program_(std::move(program)) {}

// A SpawnError here means pfctl could not be run at all, which callers report apart from a nonzero
// exit.
std::expected<ProcessOutput, SpawnError> Pfctl::run(const std::vector<std::string>& args) const {
  return runner_->run(program_, args);
}

// Reads pfctl -s info line by line. "Status: Enabled ..." gives true and "Status: Disabled ..."
// gives false, since the match is on the whole word Enabled; output with no Status line is an
// error.
std::expected<bool, KillSwitchError> Pfctl::is_enabled() const {
  auto out = run({"-s", "info"});
  if (!out) return std::unexpected(failed("Failed to run pfctl: " + out.error().message()));
  if (!out->success()) return std::unexpected(failed("pfctl command failed"));
  const std::string text = out->stdout_text();
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read, and rest then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Strips a trailing CR so CRLF output matches the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first status line counts.
    if (line.starts_with("Status:")) return line.find("Enabled") != std::string_view::npos;
  }
  return std::unexpected(failed("Could not parse pfctl output"));
}

std::expected<void, KillSwitchError> Pfctl::enable() const {
  auto out = run({"-e"});
  if (!out) return std::unexpected(failed("Failed to run pfctl -e: " + out.error().message()));
  if (!out->success()) {
    const std::string err = out->stderr_text();
    // An already-enabled pf counts as success without the check below.
    if (contains(err, "already enabled")) return {};
    return std::unexpected(failed("pfctl -e failed: " + err));
  }
  // A clean exit is confirmed by reading the status back.
  auto on = is_enabled();
  if (!on) return std::unexpected(on.error());
  if (!*on) return std::unexpected(failed("pfctl -e completed but PF is not enabled"));
  return {};
}

std::expected<void, KillSwitchError> Pfctl::disable() const {
  auto out = run({"-d"});
  if (!out) return std::unexpected(failed("Failed to run pfctl -d: " + out.error().message()));
  if (!out->success()) {
    const std::string err = out->stderr_text();
    // Either wording for a pf that is already off counts as success without the check.
    if (contains(err, "already disabled") || contains(err, "not enabled")) return {};
    return std::unexpected(failed("pfctl -d failed: " + err));
  }
  auto on = is_enabled();
  if (!on) return std::unexpected(on.error());
  if (*on) return std::unexpected(failed("pfctl -d completed but PF is still enabled"));
  return {};
}

std::expected<bool, KillSwitchError> Pfctl::anchor_has_rules(const std::string& anchor) const {
  auto out = run({"-a", anchor, "-s", "rules"});
  if (!out) {
    return std::unexpected(failed("Failed to check anchor rules: " + out.error().message()));
  }
  // A listing that exits nonzero counts as no rules; only a failure to run pfctl is an error.
  if (!out->success()) return false;
  return !blank(out->stdout_text());
}

std::expected<void, KillSwitchError> Pfctl::load_anchor_rules(const std::string& anchor,
                                                               const std::string& file) const {
  auto out = run({"-a", anchor, "-f", file});
  if (!out) {
    return std::unexpected(failed("Failed to load anchor rules: " + out.error().message()));
  }
  if (!out->success()) {
    const std::string err = out->stderr_text();
    // A syntax error gets a message naming the file; other failures name the whole command.
    if (contains(err, "syntax error")) {
      return std::unexpected(failed("Syntax error in anchor rules file " + file + ": " + err));
    }
    return std::unexpected(failed("pfctl -a " + anchor + " -f " + file + " failed: " + err));
  }
  auto check = run({"-a", anchor, "-s", "rules"});
  if (!check) {
    return std::unexpected(failed("Failed to verify anchor rules: " + check.error().message()));
  }
  if (!check->success()) {
    return std::unexpected(failed("Failed to verify rules were loaded into anchor " + anchor));
  }
  // A clean load whose listing is empty is still reported as a failure.
  if (blank(check->stdout_text())) {
    return std::unexpected(failed("Rules loaded successfully but anchor " + anchor +
                                  " is empty - this shouldn't happen"));
  }
  return {};
}

std::expected<void, KillSwitchError> Pfctl::flush_anchor_rules(const std::string& anchor) const {
  auto out = run({"-a", anchor, "-F", "rules"});
  if (!out) {
    return std::unexpected(failed("Failed to flush anchor rules: " + out.error().message()));
  }
  if (!out->success()) {
    return std::unexpected(
        failed("pfctl -a " + anchor + " -F rules failed: " + out->stderr_text()));
  }
  // The flush is confirmed by listing the anchor again.
  auto check = run({"-a", anchor, "-s", "rules"});
  if (!check) {
    return std::unexpected(failed("Failed to verify anchor flush: " + check.error().message()));
  }
  // An anchor that cannot be listed counts as flushed.
  if (!check->success()) return {};
  if (!blank(check->stdout_text())) {
    return std::unexpected(failed("Flush completed but anchor " + anchor + " still has rules"));
  }
  return {};
}

}  // namespace korvo::killswitch
