#include "nft_ruleset.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace korvo::standin {
namespace {

enum class Hook { Input, Forward, Output };

std::string mark_text(std::uint32_t mark) {
  char text[16];
  std::snprintf(text, sizeof text, "%#010x", mark);
  return text;
}

std::string address_match(const PfHost& h, const char* dir) {
  if (!h.network) return {};
  const IpNetwork net = h.network->masked();
  const char* family = net.address.is_v4() ? "ip" : "ip6";
  std::string text = net.address.to_string();
  if (h.has_prefix) text += "/" + std::to_string(net.prefix);
  return std::string(family) + " " + dir + " " + text + " ";
}

// The Linux name of a pf interface: lo0 is "lo", every other name stands for itself.
std::string linux_name(const std::string& on) { return on == "lo0" ? "lo" : on; }

std::string rule_line(const PfRule& rule, const std::string& interface_match) {
  std::string line = "    " + interface_match;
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
  if (rule.action == PfRule::Action::Block) return line + "drop\n";
  const std::string mark = rule.if_bound ? mark_text(if_bound_mark(*rule.on)) : kPassMark;
  return line + "ct mark set " + mark + " accept\n";
}

// Lines matching `match` on interface `on`: the packet's way in on input, its way out on
// output, and either on forward.
std::string on_interface(const std::string& on, Hook hook,
                         const std::function<std::string(const std::string&)>& line) {
  const std::string name = "\"" + linux_name(on) + "\" ";
  switch (hook) {
    case Hook::Input:
      return line("iifname " + name);
    case Hook::Output:
      return line("oifname " + name);
    case Hook::Forward:
      return line("iifname " + name) + line("oifname " + name);
  }
  return {};
}

std::string rule_lines(const PfRule& rule, Hook hook) {
  if (!rule.on) return rule_line(rule, "");
  return on_interface(*rule.on, hook, [&](const std::string& match) { return rule_line(rule, match); });
}

// pf's state keeping: a flow a floating rule admitted passes anywhere; one an if-bound rule
// admitted passes only on that rule's interface, and elsewhere meets the rules like any other
// packet.
std::string state_lines(const std::vector<PfRule>& rules, Hook hook) {
  std::string out = std::string("    ct mark ") + kPassMark + " accept\n";
  std::vector<std::string> bound;
  for (const auto& rule : rules) {
    if (!rule.if_bound || std::find(bound.begin(), bound.end(), *rule.on) != bound.end()) continue;
    bound.push_back(*rule.on);
    const std::string mark = mark_text(if_bound_mark(*rule.on));
    out += on_interface(*rule.on, hook, [&](const std::string& match) {
      return "    ct mark " + mark + " " + match + "accept\n";
    });
  }
  return out;
}

std::string chain(const char* name, Hook hook, const std::vector<PfRule>& rules) {
  std::string out = std::string("  chain ") + name + " {\n    type filter hook " + name +
                    " priority 0; policy accept;\n" + state_lines(rules, hook);
  for (const auto& rule : rules) out += rule_lines(rule, hook);
  out += "  }\n";
  return out;
}

}  // namespace

std::uint32_t if_bound_mark(const std::string& on) {
  // FNV-1a of the name in the low three bytes; the high one is that of kPassMark ("k").
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : on) {
    hash ^= c;
    hash *= 16777619u;
  }
  std::uint32_t mark = 0x6b000000u | (hash & 0x00ffffffu);
  if (mark_text(mark) == kPassMark) mark ^= 1u;
  return mark;
}

std::string nft_remove_script() {
  const std::string table = std::string("inet ") + kNftTable;
  // Declaring the table first makes the delete succeed whether or not it exists.
  return "table " + table + "\ndelete table " + table + "\n";
}

std::string nft_replace_script(const std::vector<PfRule>& rules) {
  std::string out = nft_remove_script();
  out += std::string("table inet ") + kNftTable + " {\n";
  out += chain("input", Hook::Input, rules);
  out += chain("forward", Hook::Forward, rules);
  out += chain("output", Hook::Output, rules);
  out += "}\n";
  return out;
}

}  // namespace korvo::standin
