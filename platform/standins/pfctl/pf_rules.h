#pragma once
// The pf rule subset the kill switch writes. Anything outside it is a syntax error, as pfctl
// would report it, so a rule this stand-in cannot enforce exactly is never loaded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"

namespace korvo::standin {

struct PfHost {
  std::optional<IpNetwork> network;  // absent for "any"
  bool has_prefix = false;           // written with "/prefix"
  std::optional<std::uint16_t> port;
};

struct PfRule {
  enum class Action { Pass, Block };
  Action action = Action::Pass;
  bool drop = false;       // "block drop"
  // "on IF": the one interface of that name (no interface groups: none holds every utunN).
  std::optional<std::string> on;
  bool if_bound = false;  // "keep state (if-bound)": the rule's states hold on `on` only
  std::optional<std::string> proto;  // "tcp" or "udp"
  std::optional<PfHost> from;
  std::optional<PfHost> to;  // neither from nor to: "all"

  // pfctl's canonical one-line form, as "-s rules" shows it.
  std::string to_string() const;
};

struct PfSyntaxError {
  int line = 0;  // 1-based
};

std::expected<std::vector<PfRule>, PfSyntaxError> parse_pf_rules(std::string_view text);

}  // namespace korvo::standin
