#include "pf_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "nft_ruleset.h"

namespace korvo::standin {
namespace {

std::string if_bound_mark_text(const std::string& on) {
  char text[16];
  std::snprintf(text, sizeof text, "%#010x", if_bound_mark(on));
  return text;
}

// Every form the kill switch writes, with pfctl's listing of it.
TEST(PfRules, AcceptsTheKillSwitchSubsetAndListsItCanonically) {
  const std::pair<const char*, const char*> cases[] = {
      {"pass quick on lo0 all", "pass quick on lo0 all"},
      {"pass quick proto udp from any port 67 to any port 68",
       "pass quick proto udp from any port = 67 to any port = 68"},
      {"pass quick proto tcp to any port 53", "pass quick proto tcp from any to any port = 53"},
      {"pass quick to 198.51.100.53", "pass quick from any to 198.51.100.53"},
      {"pass quick from 2001:db8::53", "pass quick from 2001:db8::53 to any"},
      {"pass quick to 10.8.0.2/32", "pass quick from any to 10.8.0.2/32"},
      {"pass quick on utun3 to 10.64.0.2/32 keep state (if-bound)",
       "pass quick on utun3 from any to 10.64.0.2/32 keep state (if-bound)"},
      {"pass quick on utun12 from fd00:64::2/128 keep state ( if-bound )",
       "pass quick on utun12 from fd00:64::2/128 to any keep state (if-bound)"},
      {"pass quick on en0 proto udp to 192.0.2.1 port 53",
       "pass quick on en0 proto udp from any to 192.0.2.1 port = 53"},
      {"pass quick on utun all", "pass quick on utun all"},
      {"pass quick on lo0 all keep state (if-bound)", "pass quick on lo0 all keep state (if-bound)"},
      {"block drop quick on bridge100 all", "block drop quick on bridge100 all"},
      {"pass quick proto udp to 203.0.113.10 port 51820",
       "pass quick proto udp from any to 203.0.113.10 port = 51820"},
      {"pass quick proto tcp from 2001:db8::10 port 443",
       "pass quick proto tcp from 2001:db8::10 port = 443 to any"},
      {"block quick to 192.0.2.0/24", "block quick from any to 192.0.2.0/24"},
      {"block drop quick all", "block drop quick all"},
      {"  block\tdrop quick all   # trailing comment", "block drop quick all"},
  };
  for (const auto& [text, listed] : cases) {
    SCOPED_TRACE(text);
    auto rules = parse_pf_rules(text);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].to_string(), listed);
    // The listing parses back to the same rule (the state folder stores listings).
    auto again = parse_pf_rules((*rules)[0].to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].to_string(), listed);
  }
}

TEST(PfRules, RefusesEverythingElseWithItsLine) {
  const char* refused[] = {
      "pass all",                               // not first-match
      "pass in quick all",                      // direction
      "pass quick on to 10.64.0.2",             // no interface
      "pass quick on utun* to 10.64.0.2",       // not an interface name
      "pass quick on utun-4 to 10.64.0.2",
      "pass quick on 4utun to 10.64.0.2",
      "pass quick on abcdefghijklmno5 all",     // longer than an interface name can be
      "pass quick on utun3 utun4 all",
      "pass quick to 10.64.0.2 keep state (if-bound)",  // if-bound without an interface
      "block quick on utun3 all keep state (if-bound)",
      "pass quick on utun3 to 10.64.0.2 keep state (floating)",
      "pass quick on utun3 to 10.64.0.2 keep state (if-bound",
      "pass quick on utun3 to 10.64.0.2 keep state",
      "pass quick on utun3 keep state (if-bound)",
      "pass quick inet all",                    // address family keyword
      "pass quick proto icmp all",
      "pass quick from any port 53",            // port without protocol
      "pass quick proto tcp to any port 65536",
      "pass quick proto tcp to any port",
      "pass quick to 10.0.0.1/33",
      "pass quick to host.example",
      "pass quick to {10.0.0.1}",
      "pass quick from 10.0.0.1 to 2001:db8::1",  // mixed families
      "pass quick all keep state",
      "block return quick all",
      "pass drop quick all",
      "pass quick",
      "pass quick to 10.0.0.1 extra",
      "anchor \"com.apple/*\"",
      "set skip on lo0",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const std::string file = std::string("# header\n\npass quick on lo0 all\n") + text + "\n";
    auto rules = parse_pf_rules(file);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().line, 4);
  }
}

// Every hook gets the rules in order; pass rules mark the flow they admit, and only marked
// flows pass on their conntrack state. An "on" clause is the way in on input, the way out on
// output and either on forward, on the interface of exactly that name. A flow an if-bound rule
// admitted carries its interface's own mark and passes on its state on that interface only.
TEST(NftRuleset, TranslatesInOrderIntoEveryHook) {
  auto rules = parse_pf_rules(
      "pass quick on lo0 all\n"
      "pass quick proto udp from any port 67 to any port 68\n"
      "pass quick to 10.8.0.2/24\n"
      "pass quick from fd00::2/128\n"
      "pass quick on utun3 to 10.64.0.2/32 keep state (if-bound)\n"
      "pass quick on utun3 from fd00:64::2/128 keep state (if-bound)\n"
      "pass quick on utun from 10.64.0.1\n"
      "pass quick on en0 to 10.64.0.1 keep state (if-bound)\n"
      "pass quick proto udp to 203.0.113.10 port 51820\n"
      "pass quick proto tcp to any\n"
      "block drop quick all\n");
  ASSERT_TRUE(rules);
  const std::string utun3 = if_bound_mark_text("utun3"), en0 = if_bound_mark_text("en0");
  const std::string mark = "ct mark set 0x6b6f7276 accept\n";
  // The lines of one match on an interface, in the hook whose side(s) are given.
  auto on = [&](const std::string& sides, const std::string& name, const std::string& match,
                const std::string& action) {
    std::string out;
    for (char side : sides) out += std::string("    ") + side + "ifname \"" + name + "\" " + match + action;
    return out;
  };
  auto state_line = [&](const std::string& sides, const std::string& name, const std::string& m) {
    std::string out;
    for (char side : sides) out += "    ct mark " + m + " " + side + "ifname \"" + name + "\" accept\n";
    return out;
  };
  auto chain = [&](const char* name, const std::string& sides) {
    return std::string("  chain ") + name + " {\n    type filter hook " + name +
           " priority 0; policy accept;\n    ct mark 0x6b6f7276 accept\n" +
           state_line(sides, "utun3", utun3) + state_line(sides, "en0", en0) +
           on(sides, "lo", "", mark) +
           "    udp sport 67 udp dport 68 " + mark +
           "    ip daddr 10.8.0.0/24 " + mark +
           "    ip6 saddr fd00::2/128 " + mark +
           on(sides, "utun3", "ip daddr 10.64.0.2/32 ", "ct mark set " + utun3 + " accept\n") +
           on(sides, "utun3", "ip6 saddr fd00:64::2/128 ", "ct mark set " + utun3 + " accept\n") +
           on(sides, "utun", "ip saddr 10.64.0.1 ", mark) +
           on(sides, "en0", "ip daddr 10.64.0.1 ", "ct mark set " + en0 + " accept\n") +
           "    ip daddr 203.0.113.10 udp dport 51820 " + mark +
           "    meta l4proto tcp " + mark +
           "    drop\n  }\n";
  };
  EXPECT_EQ(nft_replace_script(*rules),
            "table inet korvo_pf\n"
            "delete table inet korvo_pf\n"
            "table inet korvo_pf {\n" +
                chain("input", "i") + chain("forward", "io") + chain("output", "o") +
                "}\n");
  EXPECT_EQ(nft_remove_script(), "table inet korvo_pf\ndelete table inet korvo_pf\n");
}

// A flow stays bound where it was admitted across reloads (the mark follows from the name
// alone), and flows of different interfaces, or of floating rules, never share a mark.
TEST(NftRuleset, IfBoundMarksAreDistinctPerInterface) {
  std::set<std::uint32_t> marks;
  std::vector<std::string> names = {"lo0", "en0", "en1", "utun"};
  for (int i = 0; i < 256; ++i) names.push_back("utun" + std::to_string(i));
  for (const auto& name : names) {
    const std::uint32_t m = if_bound_mark(name);
    EXPECT_EQ(m, if_bound_mark(name));
    EXPECT_NE(if_bound_mark_text(name), kPassMark) << name;
    EXPECT_TRUE(marks.insert(m).second) << name << " shares its mark";
  }
}

}  // namespace
}  // namespace korvo::standin
