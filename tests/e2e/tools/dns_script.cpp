#include "dns_script.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <sstream>

namespace korvo::e2e::dns {
namespace {

std::string normalise(std::string name) {
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

bool valid_name(const std::string& name) {
  if (name == "*" || name == ".") return true;
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::expected<uint32_t, std::string> parse_number(const std::string& text, uint32_t max) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max)
    return std::unexpected("'" + text + "' is not a number from 0 to " + std::to_string(max));
  return v;
}

}  // namespace

std::expected<Script, std::string> Script::parse(const std::string& text) {
  Script script;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto fail = [&](const std::string& why) {
      return std::unexpected("line " + std::to_string(number) + ": " + why);
    };
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w.size() < 2) return fail("expected NAME and an action");

    std::string name = normalise(w[0]);
    if (!valid_name(name)) return fail("'" + w[0] + "' is not a domain name or *");
    Rule rule;
    const std::string& kind = w[1];
    size_t first_option = 2;
    if (kind == "A" || kind == "AAAA") {
      rule.type = kind == "A" ? kTypeA : kTypeAAAA;
      const int family = kind == "A" ? AF_INET : AF_INET6;
      for (; first_option < w.size() && w[first_option].find('=') == std::string::npos;
           ++first_option) {
        std::vector<uint8_t> bytes(family == AF_INET ? 4 : 16);
        if (inet_pton(family, w[first_option].c_str(), bytes.data()) != 1)
          return fail("'" + w[first_option] + "' is not an IPv" +
                      (family == AF_INET ? "4" : "6") + " address");
        rule.addresses.push_back(std::move(bytes));
      }
      if (rule.addresses.empty()) return fail(kind + " needs at least one address");
    } else if (kind == "NXDOMAIN") {
      rule.action = Action::NxDomain;
    } else if (kind == "SERVFAIL") {
      rule.action = Action::ServFail;
    } else if (kind == "SILENT") {
      rule.action = Action::Silent;
    } else {
      return fail("unknown action '" + kind + "' (A, AAAA, NXDOMAIN, SERVFAIL or SILENT)");
    }
    for (size_t i = first_option; i < w.size(); ++i) {
      const auto eq = w[i].find('=');
      const std::string key = w[i].substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
      if (key == "delay" && rule.action != Action::Silent) {
        auto v = parse_number(value, 600000);
        if (!v) return fail("delay: " + v.error());
        rule.delay_ms = *v;
      } else if (key == "ttl" && rule.action == Action::Answer) {
        auto v = parse_number(value, 0x7FFFFFFF);
        if (!v) return fail("ttl: " + v.error());
        rule.ttl = *v;
      } else {
        return fail("unexpected '" + w[i] + "' after " + kind);
      }
    }

    auto& list = script.rules_[name];
    const bool has_answers = std::ranges::any_of(
        list, [](const Rule& r) { return r.action == Action::Answer; });
    if ((rule.action != Action::Answer && !list.empty()) ||
        (rule.action == Action::Answer && !list.empty() && !has_answers))
      return fail("'" + w[0] + "' already has a rule that conflicts with " + kind);
    list.push_back(std::move(rule));
  }
  return script;
}

Decision Script::decide(const std::string& name, uint16_t qtype) const {
  auto it = rules_.find(normalise(name));
  if (it == rules_.end()) it = rules_.find("*");
  if (it == rules_.end()) return Decision{Action::NxDomain, {}, 0};
  const auto& list = it->second;
  if (list.front().action != Action::Answer)
    return Decision{list.front().action, {}, list.front().delay_ms};
  Decision d{Action::Answer, {}, 0};
  for (const auto& rule : list) {
    if (rule.type != qtype) continue;
    d.delay_ms = std::max(d.delay_ms, rule.delay_ms);
    for (const auto& address : rule.addresses) d.answers.push_back({rule.type, address, rule.ttl});
  }
  return d;
}

}  // namespace korvo::e2e::dns
