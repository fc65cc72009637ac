#include "pf_rules.h"

#include "common/decimal.h"
#include "common/ip.h"

namespace korvo::standin {
namespace {

// Words split at blanks; parentheses are words of their own, as pf's lexer takes them.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto paren = [](char c) { return c == '(' || c == ')'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    if (paren(line[i])) {
      ++i;
    } else {
      while (i < line.size() && !blank(line[i]) && !paren(line[i])) ++i;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// One interface as pf names it, and none of the words of the rule subset.
bool interface_name(std::string_view word) {
  static constexpr std::string_view kKeywords[] = {
      "pass", "block", "drop", "quick", "on",   "proto", "tcp",   "udp",  "all", "from",
      "to",   "any",   "port", "keep",  "state", "in",   "out",   "inet", "inet6"};
  if (!is_interface_name(word)) return false;
  for (auto keyword : kKeywords) {
    if (word == keyword) return false;
  }
  return true;
}

class RuleParser {
 public:
  explicit RuleParser(std::vector<std::string_view> tokens) : tokens_(std::move(tokens)) {}

  std::optional<PfRule> parse() {
    PfRule rule;
    if (accept("pass")) {
      rule.action = PfRule::Action::Pass;
    } else if (accept("block")) {
      rule.action = PfRule::Action::Block;
      rule.drop = accept("drop");
    } else {
      return std::nullopt;
    }
    // Only first-match rules: their order alone decides, as in the nftables chain.
    if (!accept("quick")) return std::nullopt;
    if (accept("on")) {
      auto name = next();
      if (!name || !interface_name(*name)) return std::nullopt;
      rule.on = std::string(*name);
    }
    if (accept("proto")) {
      if (accept("tcp")) {
        rule.proto = "tcp";
      } else if (accept("udp")) {
        rule.proto = "udp";
      } else {
        return std::nullopt;
      }
    }
    if (!accept("all")) {
      if (accept("from")) {
        rule.from = host(rule);
        if (!rule.from) return std::nullopt;
      }
      if (accept("to")) {
        rule.to = host(rule);
        if (!rule.to) return std::nullopt;
      }
      if (!rule.from && !rule.to) return std::nullopt;
      if (rule.from && rule.to && rule.from->network && rule.to->network &&
          rule.from->network->address.family() != rule.to->network->address.family()) {
        return std::nullopt;
      }
    }
    // The one state option taken: states bound to the rule's interface. Without an interface
    // the state would bind to whichever interface the first packet took, which the nftables
    // table cannot follow.
    if (accept("keep")) {
      if (!accept("state") || !accept("(") || !accept("if-bound") || !accept(")")) {
        return std::nullopt;
      }
      if (rule.action != PfRule::Action::Pass || !rule.on) return std::nullopt;
      rule.if_bound = true;
    }
    if (!at_end()) return std::nullopt;
    return rule;
  }

 private:
  bool at_end() const { return pos_ == tokens_.size(); }
  bool accept(std::string_view word) {
    if (pos_ < tokens_.size() && tokens_[pos_] == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<std::string_view> next() {
    if (at_end()) return std::nullopt;
    return tokens_[pos_++];
  }

  std::optional<PfHost> host(const PfRule& rule) {
    PfHost h;
    auto word = next();
    if (!word) return std::nullopt;
    if (*word != "any") {
      const auto slash = word->find('/');
      auto ip = IpAddress::parse(word->substr(0, slash));
      if (!ip) return std::nullopt;
      std::uint8_t prefix = static_cast<std::uint8_t>(ip->bit_length());
      if (slash != std::string_view::npos) {
        auto p = parse_decimal<std::uint8_t>(word->substr(slash + 1));
        if (!p || *p > ip->bit_length()) return std::nullopt;
        prefix = *p;
        h.has_prefix = true;
      }
      h.network = IpNetwork{*ip, prefix};
    }
    if (accept("port")) {
      if (!rule.proto) return std::nullopt;  // pf wants a protocol for ports
      accept("=");  // pf's own listing writes "port = N"
      auto text = next();
      if (!text) return std::nullopt;
      auto port = parse_decimal<std::uint16_t>(*text);
      if (!port) return std::nullopt;
      h.port = *port;
    }
    return h;
  }

  std::vector<std::string_view> tokens_;
  std::size_t pos_ = 0;
};

std::string host_text(const PfHost& h) {
  std::string out = h.network ? (h.has_prefix ? h.network->to_string()
                                              : h.network->address.to_string())
                              : "any";
  if (h.port) out += " port = " + std::to_string(*h.port);
  return out;
}

}  // namespace

std::string PfRule::to_string() const {
  std::string out = action == Action::Pass ? "pass" : (drop ? "block drop" : "block");
  out += " quick";
  if (on) out += " on " + *on;
  if (proto) out += " proto " + *proto;
  if (!from && !to) {
    out += " all";
  } else {
    out += " from " + (from ? host_text(*from) : std::string("any"));
    out += " to " + (to ? host_text(*to) : std::string("any"));
  }
  if (if_bound) out += " keep state (if-bound)";
  return out;
}

std::expected<std::vector<PfRule>, PfSyntaxError> parse_pf_rules(std::string_view text) {
  std::vector<PfRule> rules;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto tokens = tokens_of(line);
    if (tokens.empty()) continue;
    auto rule = RuleParser(std::move(tokens)).parse();
    if (!rule) return std::unexpected(PfSyntaxError{line_no});
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace korvo::standin
