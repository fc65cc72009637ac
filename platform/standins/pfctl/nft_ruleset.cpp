#include "nft_ruleset.h"

namespace korvo::standin {
namespace {

enum class Hook { Input, Output };

std::string address_match(const PfHost& h, const char* dir) {
  if (!h.network) return {};
  const IpNetwork net = h.network->masked();
  const char* family = net.address.is_v4() ? "ip" : "ip6";
  std::string text = net.address.to_string();
  if (h.has_prefix) text += "/" + std::to_string(net.prefix);
  return std::string(family) + " " + dir + " " + text + " ";
}

std::string rule_line(const PfRule& rule, Hook hook) {
  std::string line = "    ";
  if (rule.on_loopback) line += hook == Hook::Input ? "iifname \"lo\" " : "oifname \"lo\" ";
  if (rule.from) line += address_match(*rule.from, "saddr");
  if (rule.to) line += address_match(*rule.to, "daddr");
  const bool ports = (rule.from && rule.from->port) || (rule.to && rule.to->port);
  if (rule.proto && !ports) line += "meta l4proto " + *rule.proto + " ";
  if (rule.from && rule.from->port) {
    line += *rule.proto + " sport " + std::to_string(*rule.from->port) + " ";
  }
  if (rule.to && rule.to->port) {
    line += *rule.proto + " dport " + std::to_string(*rule.to->port) + " ";
  }
  line += rule.action == PfRule::Action::Pass ? "accept\n" : "drop\n";
  return line;
}

std::string chain(const char* name, Hook hook, const std::vector<PfRule>& rules) {
  std::string out = std::string("  chain ") + name + " {\n    type filter hook " + name +
                    " priority 0; policy accept;\n    ct state established,related accept\n";
  for (const auto& rule : rules) out += rule_line(rule, hook);
  out += "  }\n";
  return out;
}

}  // namespace

std::string nft_remove_script() {
  const std::string table = std::string("inet ") + kNftTable;
  // Declaring the table first makes the delete succeed whether or not it exists.
  return "table " + table + "\ndelete table " + table + "\n";
}

std::string nft_replace_script(const std::vector<PfRule>& rules) {
  std::string out = nft_remove_script();
  out += std::string("table inet ") + kNftTable + " {\n";
  out += chain("input", Hook::Input, rules);
  out += chain("output", Hook::Output, rules);
  out += "}\n";
  return out;
}

}  // namespace korvo::standin
