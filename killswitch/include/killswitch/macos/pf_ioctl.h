#pragma once
// pfctl operations: every change is followed by a second pfctl query that checks it, and the
// answers pfctl gives when the requested state already holds count as success.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "killswitch/error.h"

namespace korvo::killswitch {

class Pfctl {
 public:
  // `program` is pfctl's absolute path; it is run without a shell through `runner`.
  Pfctl(std::shared_ptr<ProcessRunner> runner, std::string program);

  std::expected<void, KillSwitchError> enable() const;
  std::expected<void, KillSwitchError> disable() const;
  std::expected<bool, KillSwitchError> is_enabled() const;
  // `anchor` is the full anchor path, e.g. "com.apple/korvo_vpn_killswitch".
  std::expected<bool, KillSwitchError> anchor_has_rules(const std::string& anchor) const;
  std::expected<void, KillSwitchError> load_anchor_rules(const std::string& anchor,
                                                         const std::string& file) const;
  std::expected<void, KillSwitchError> flush_anchor_rules(const std::string& anchor) const;

  std::expected<ProcessOutput, SpawnError> run(const std::vector<std::string>& args) const;
  const std::string& program() const { return program_; }

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::string program_;
};

}  // namespace korvo::killswitch
