/*
 * Drives UrlPattern::create, test and exec from urlpatterntestdata.json. Each entry gives
 * constructor arguments and may give expected component patterns, match inputs and an expected
 * match. The test builds a pattern and checks the eight component pattern strings. It then runs
 * test and exec on the inputs and compares the echoed inputs and each component's input and
 * groups. Entries found in pattern_skips are excluded by index.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/test_skip.h"
#include "whatwg/url_pattern.h"
#include "wpt_data.h"

namespace korvo::whatwg {
namespace {

using nlohmann::json;

struct PatternCase {
  std::size_t index;
  json data;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.data.dump(); }

std::vector<PatternCase> pattern_cases() {
  std::vector<PatternCase> cases;
  const auto all = test::load_wpt("urlpatterntestdata.json");
  for (std::size_t i = 0; i < all.size(); ++i) cases.push_back({i, all[i]});
  return cases;
}

// Order in which components are checked; the same names key the earlier map below.
const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// Only keys present in the JSON are set. Absent keys stay nullopt, which is distinct from an
// explicit empty string.
UrlPatternInit init_from_json(const json& j) {
  UrlPatternInit init;
  auto field = [&](const char* key, std::optional<std::string>& out) {
    if (j.contains(key)) out = j[key].get<std::string>();
  };
  field("protocol", init.protocol);
  field("username", init.username);
  field("password", init.password);
  field("hostname", init.hostname);
  field("port", init.port);
  field("pathname", init.pathname);
  field("search", init.search);
  field("hash", init.hash);
  field("baseURL", init.base_url);
  return init;
}

// A JSON string becomes the string alternative of UrlPatternInput; any other value is read as an
// init object.
UrlPatternInput input_from_json(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  return init_from_json(j);
}

const std::string& pattern_component(const UrlPattern& p, std::string_view name) {
  if (name == "protocol") return p.protocol();
  if (name == "username") return p.username();
  if (name == "password") return p.password();
  if (name == "hostname") return p.hostname();
  if (name == "port") return p.port();
  if (name == "pathname") return p.pathname();
  if (name == "search") return p.search();
  // Names other than the seven tested above all map to hash; callers pass only kComponents
  // entries.
  return p.hash();
}

const UrlPatternComponentResult& result_component(const UrlPatternResult& r, std::string_view name) {
  if (name == "protocol") return r.protocol;
  if (name == "username") return r.username;
  if (name == "password") return r.password;
  if (name == "hostname") return r.hostname;
  if (name == "port") return r.port;
  if (name == "pathname") return r.pathname;
  if (name == "search") return r.search;
  return r.hash;
}

// URL getters as the JavaScript harness reads them from a base URL.
std::string url_component(const Url& u, std::string_view name) {
  if (name == "protocol") return u.scheme();
  if (name == "hostname") return u.hostname();
  if (name == "port") return u.port();
  if (name == "pathname") return u.pathname();
  if (name == "search") return u.search().empty() ? "" : u.search().substr(1);
  if (name == "hash") return u.hash().empty() ? "" : u.hash().substr(1);
  return {};
}

// The PCRE2 in use has no ECMAScript 'v' flag class set operations.
const std::map<std::size_t, const char*>& pattern_skips() {
  // Built once on first use by reloading the data file. An entry is skipped when its serialized
  // pattern contains "([" together with "--" or "&&", unless it expects a construction error. Two
  // further indexes are then added by hand.
  static const std::map<std::size_t, const char*> skips = [] {
    std::map<std::size_t, const char*> s;
    const auto all = test::load_wpt("urlpatterntestdata.json");
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto text = all[i]["pattern"].dump();
      const bool set_operation = text.find("([") != std::string::npos &&
                                 (text.find("--") != std::string::npos || text.find("&&") != std::string::npos);
      if (set_operation && all[i].value("expected_obj", json()) != "error")
        s[i] = "regexp 'v' flag class set operations (-- and &&) are not supported by PCRE2 10.42";
    }
    s[154] = "libidn2 applies the IDNA2008 DISALLOWED status to the emoji U+1F6B2, which UTS #46 keeps valid";
    s[327] =
        "ECMAScript refuses an empty iteration of an optional group and leaves it undefined; PCRE2 records the "
        "empty match";
    return s;
  }();
  return skips;
}

class UrlPatternTestData : public ::testing::TestWithParam<PatternCase> {};

TEST_P(UrlPatternTestData, Matches) {
  const auto& c = GetParam();
  if (auto it = pattern_skips().find(c.index); it != pattern_skips().end()) KORVO_EXCLUDE_CASE(it->second);
  const json& e = c.data;
  const json& args = e["pattern"];

  // With no arguments, the pattern is built from an empty init with no base and default options.
  UrlPatternInput input = UrlPatternInit{};
  std::optional<std::string> base;
  UrlPatternOptions options;
  if (!args.empty()) input = input_from_json(args[0]);
  // A second argument is either a base URL string or an options object. An object third argument
  // supplies the options and overrides any set from the second.
  if (args.size() > 1) {
    if (args[1].is_string())
      base = args[1].get<std::string>();
    else if (args[1].is_object())
      options.ignore_case = args[1].value("ignoreCase", false);
  }
  if (args.size() > 2 && args[2].is_object()) options.ignore_case = args[2].value("ignoreCase", false);

  auto created = UrlPattern::create(input, base, options);
  // Entries that expect a construction error end here and check nothing else.
  if (e.contains("expected_obj") && e["expected_obj"] == "error") {
    EXPECT_FALSE(created.has_value()) << "constructed with pathname " << created->pathname();
    return;
  }
  ASSERT_TRUE(created.has_value()) << created.error();
  const UrlPattern& pattern = *created;

  // A missing expected_obj becomes an empty object, so every component falls through to the
  // derived defaults below.
  const json expected_obj = e.contains("expected_obj") ? e["expected_obj"] : json::object();
  const json empty_components = e.value("exactly_empty_components", json::array());
  auto is_exactly_empty = [&](const char* name) {
    for (const auto& n : empty_components)
      if (n == name) return true;
    return false;
  };
  // The base for derived defaults comes from the init's baseURL, or else from a string second
  // argument; an unparsable base leaves it empty.
  std::optional<Url> base_url;
  if (!args.empty() && args[0].is_object() && args[0].contains("baseURL"))
    base_url = Url::parse(args[0]["baseURL"].get<std::string>());
  else if (args.size() > 1 && args[1].is_string())
    base_url = Url::parse(args[1].get<std::string>());
  // Lists, for each component, the components before it in URL order. If the init sets any of
  // them, an unspecified component defaults to "*" instead of copying the base. username and
  // password have none and are also excluded from base copying.
  static const std::map<std::string, std::vector<std::string>> earlier{
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
  for (const char* name : kComponents) {
    std::string expected;
    if (expected_obj.contains(name)) {
      expected = expected_obj[name];
    } else if (is_exactly_empty(name)) {
      expected = "";
    } else if (!args.empty() && args[0].is_object() && args[0].contains(name) &&
               !args[0][name].get<std::string>().empty()) {
      expected = args[0][name];
    } else if (!args.empty() && args[0].is_object() &&
               std::any_of(earlier.at(name).begin(), earlier.at(name).end(),
                           [&](const std::string& k) { return args[0].contains(k); })) {
      expected = "*";
    } else if (base_url && std::string_view(name) != "username" && std::string_view(name) != "password") {
      expected = url_component(*base_url, name);
    } else {
      expected = "*";
    }
    EXPECT_EQ(pattern_component(pattern, name), expected) << "component " << name;
  }

  const json inputs = e.value("inputs", json::array());
  // Match inputs default to an empty init with no base, mirroring the constructor defaults.
  UrlPatternInput match_input = UrlPatternInit{};
  std::optional<std::string> match_base;
  if (!inputs.empty()) match_input = input_from_json(inputs[0]);
  if (inputs.size() > 1) match_base = inputs[1].get<std::string>();

  // Entries without expected_match stop after the component checks.
  if (!e.contains("expected_match")) return;
  const json& expected_match = e["expected_match"];
  auto tested = pattern.test(match_input, match_base);
  auto executed = pattern.exec(match_input, match_base);
  // An "error" expectation requires both test() and exec() to fail, not merely to report no match.
  if (expected_match == "error") {
    EXPECT_FALSE(tested.has_value());
    EXPECT_FALSE(executed.has_value());
    return;
  }
  ASSERT_TRUE(tested.has_value()) << tested.error();
  ASSERT_TRUE(executed.has_value()) << executed.error();
  // test() must be true exactly when expected_match is non-null. An empty inner optional from
  // exec() means no match.
  EXPECT_EQ(*tested, !expected_match.is_null());
  if (expected_match.is_null()) {
    EXPECT_FALSE(executed->has_value());
    return;
  }
  ASSERT_TRUE(executed->has_value());
  const UrlPatternResult& result = **executed;

  // When the expectation omits inputs, the result must echo the inputs that were given.
  const json expected_inputs = expected_match.contains("inputs") ? expected_match["inputs"] : inputs;
  ASSERT_EQ(result.inputs.size(), expected_inputs.size());
  for (std::size_t i = 0; i < result.inputs.size(); ++i) {
    if (const auto* s = std::get_if<std::string>(&result.inputs[i])) {
      EXPECT_EQ(*s, expected_inputs[i].get<std::string>());
    } else {
      // Init alternatives are compared by converting the expected JSON the same way the
      // constructor arguments were read.
      EXPECT_EQ(std::get<UrlPatternInit>(result.inputs[i]), init_from_json(expected_inputs[i]));
    }
  }

  for (const char* name : kComponents) {
    json expected_component;
    if (expected_match.contains(name)) {
      expected_component = expected_match[name];
    } else {
      // A component the expectation omits should have empty input and a group "0" holding "". A
      // component listed as exactly empty should have no groups at all.
      expected_component = {{"input", ""}, {"groups", json::object()}};
      if (!is_exactly_empty(name)) expected_component["groups"]["0"] = "";
    }
    const auto& actual = result_component(result, name);
    EXPECT_EQ(actual.input, expected_component["input"].get<std::string>()) << "component " << name;
    // Both sides are copied into ordered maps so key order is ignored. JSON null becomes nullopt
    // for a group that did not take part.
    std::map<std::string, std::optional<std::string>> expected_groups, actual_groups;
    for (const auto& [k, v] : expected_component["groups"].items())
      expected_groups[k] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    for (const auto& [k, v] : actual.groups) actual_groups[k] = v;
    EXPECT_EQ(actual_groups, expected_groups) << "groups of " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlPatternTestData, ::testing::ValuesIn(pattern_cases()),
                         [](const auto& info) { return "case_" + std::to_string(info.param.index); });

}  // namespace
}  // namespace korvo::whatwg
