#include <gtest/gtest.h>

#include <functional>

#include "killswitch/macos/pf_config.h"
#include "killswitch/macos/pf_ioctl.h"
#include "standin_pf.h"

namespace korvo::killswitch {
namespace {

using testing::StandinPf;

constexpr const char* kAnchor = "com.apple/korvo_vpn_killswitch";
const std::string kInfoOn = "Status: Enabled for 0 days 00:00:00\\n";
const std::string kInfoOff = "Status: Disabled for 0 days 00:00:00\\n";

// Renders any operation's result for comparison: "ok", "true"/"false", or the error's display.
template <typename T>
std::string shown(const std::expected<T, KillSwitchError>& r) {
  if (!r) return r.error().display();
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return "ok";
  }
}

struct OpCase {
  const char* name;
  bool pf_on;               // state before the call
  std::string script;       // the stand-in's scripted answers
  std::function<std::string(const Pfctl&)> op;
  std::string result;
  std::vector<std::string> calls;
};

std::string rules_file(const StandinPf& pf) { return (pf.root() / "rules").string(); }

TEST(PfctlOperations, AnswersAndFollowUpQueries) {
  const auto enable = [](const Pfctl& p) { return shown(p.enable()); };
  const auto disable = [](const Pfctl& p) { return shown(p.disable()); };
  const auto status = [](const Pfctl& p) { return shown(p.is_enabled()); };
  const auto has_rules = [](const Pfctl& p) { return shown(p.anchor_has_rules(kAnchor)); };
  const auto flush = [](const Pfctl& p) { return shown(p.flush_anchor_rules(kAnchor)); };
  const std::string a = kAnchor;
  const std::string show = "-a " + a + " -s rules";

  const std::vector<OpCase> cases = {
      {"enable", false, "", enable, "ok", {"-e", "-s info"}},
      {"enable tolerates already enabled", true, "", enable, "ok", {"-e"}},
      {"enable fails", false, "-e\t1\tpfctl: DIOCSTART: Operation not permitted\\n", enable,
       "Command failed: pfctl -e failed: pfctl: DIOCSTART: Operation not permitted\n", {"-e"}},
      {"enable not verified", false, "-e\t0\tpf enabled\\n", enable,
       "Command failed: pfctl -e completed but PF is not enabled", {"-e", "-s info"}},
      {"enable query fails", false, "-s info\t1\tboom\n", enable,
       "Command failed: pfctl command failed", {"-e", "-s info"}},
      {"disable", true, "", disable, "ok", {"-d", "-s info"}},
      {"disable tolerates not enabled", false, "", disable, "ok", {"-d"}},
      {"disable tolerates already disabled", true, "-d\t1\tpfctl: pf already disabled\\n", disable,
       "ok", {"-d"}},
      {"disable fails", true, "-d\t2\tpfctl: DIOCSTOP: busy\\n", disable,
       "Command failed: pfctl -d failed: pfctl: DIOCSTOP: busy\n", {"-d"}},
      {"disable not verified", true, "-d\t0\t\n", disable,
       "Command failed: pfctl -d completed but PF is still enabled", {"-d", "-s info"}},
      {"status on", true, "", status, "true", {"-s info"}},
      {"status off", false, "", status, "false", {"-s info"}},
      {"status only first line counts", false,
       "-s info\t0\t\tx\\r\\nStatus: Disabled\\r\\nStatus: Enabled\\n", status, "false",
       {"-s info"}},
      {"status enabled with CRLF", false, "-s info\t0\t\tStatus: Enabled\\r\\n", status, "true",
       {"-s info"}},
      {"status without status line", true, "-s info\t0\t\tState Table\\n", status,
       "Command failed: Could not parse pfctl output", {"-s info"}},
      {"status run fails", true, "-s info\t1\t\n", status, "Command failed: pfctl command failed",
       {"-s info"}},
      {"has rules empty", false, "", has_rules, "false", {show}},
      {"has rules blanks only", false, show + "\t0\t\t \\n\\t\\n", has_rules, "false", {show}},
      {"has rules", false, show + "\t0\t\tblock drop quick all\\n", has_rules, "true", {show}},
      {"has rules run fails", false, show + "\t1\tpfctl: Invalid argument\\n", has_rules, "false",
       {show}},
      {"flush", false, "", flush, "ok", {"-a " + a + " -F rules", show}},
      {"flush fails", false, "-a " + a + " -F rules\t1\tpfctl: busy\\n", flush,
       "Command failed: pfctl -a " + a + " -F rules failed: pfctl: busy\n",
       {"-a " + a + " -F rules"}},
      {"flush verification cannot list", false, show + "\t1\tx\\n", flush, "ok",
       {"-a " + a + " -F rules", show}},
      {"flush leaves rules", false, show + "\t0\t\tblock drop quick all\\n", flush,
       "Command failed: Flush completed but anchor " + a + " still has rules",
       {"-a " + a + " -F rules", show}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinPf pf;
    pf.set_pf(c.pf_on);
    pf.script(c.script);
    EXPECT_EQ(c.op(pf.pfctl()), c.result);
    EXPECT_EQ(pf.take_journal(), c.calls);
  }
}

TEST(PfctlOperations, LoadAnchorRulesAnswers) {
  const std::string a = kAnchor;
  const std::string show = "-a " + a + " -s rules";
  struct Case {
    const char* name;
    std::string file_text;
    std::string script;
    std::string result;  // "{F}" stands for the file path
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"loads and verifies", "block drop quick all\n", "", "ok", 2},
      {"syntax error names the file", "pass quick everywhere\n", "",
       "Command failed: Syntax error in anchor rules file {F}: {F}:1: syntax error\n"
       "pfctl: Syntax error in config file: pf rules not loaded\n",
       1},
      {"other failure", "block drop quick all\n",
       "-a " + a + " -f {F}\t1\tpfctl: DIOCXBEGIN: Permission denied\\n",
       "Command failed: pfctl -a " + a + " -f {F} failed: pfctl: DIOCXBEGIN: Permission denied\n",
       1},
      {"verification run fails", "block drop quick all\n", show + "\t1\t\n",
       "Command failed: Failed to verify rules were loaded into anchor " + a, 2},
      {"anchor empty after load", "block drop quick all\n", "-a " + a + " -f {F}\t0\t\n",
       "Command failed: Rules loaded successfully but anchor " + a +
           " is empty - this shouldn't happen",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinPf pf;
    const std::string file = rules_file(pf);
    const auto fill = [&](std::string s) {
      for (std::size_t i; (i = s.find("{F}")) != std::string::npos;) s.replace(i, 3, file);
      return s;
    };
    testing::write_text(file, c.file_text);
    pf.script(fill(c.script));
    EXPECT_EQ(shown(pf.pfctl().load_anchor_rules(kAnchor, file)), fill(c.result));
    const auto calls = pf.take_journal();
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0], "-a " + a + " -f " + file);
    if (c.calls > 1) {
      EXPECT_EQ(calls[1], show);
    }
  }
}

TEST(PfctlOperations, ValidateAnchorFile) {
  StandinPf pf;
  const std::string file = rules_file(pf);
  testing::write_text(file, "# comment\npass quick on lo0 all\nblock drop quick all\n");
  EXPECT_EQ(shown(validate_anchor_file(pf.pfctl(), file)), "ok");
  testing::write_text(file, "pass quick on lo0 all\nblock drop all\n");
  EXPECT_EQ(shown(validate_anchor_file(pf.pfctl(), file)),
            "Command failed: Anchor file syntax validation failed: " + file +
                ":2: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n");
  EXPECT_EQ(pf.take_journal(), (std::vector<std::string>{"-n -f " + file, "-n -f " + file}));
  EXPECT_FALSE(pf.pf_on());
}

TEST(PfctlOperations, ProgramThatCannotStart) {
  StandinPf pf;
  const Pfctl missing(pf.runner(), (pf.root() / "no-such-pfctl").string());
  const std::string enoent = "No such file or directory (os error 2)";
  EXPECT_EQ(shown(missing.enable()), "Command failed: Failed to run pfctl -e: " + enoent);
  EXPECT_EQ(shown(missing.disable()), "Command failed: Failed to run pfctl -d: " + enoent);
  EXPECT_EQ(shown(missing.is_enabled()), "Command failed: Failed to run pfctl: " + enoent);
  EXPECT_EQ(shown(missing.anchor_has_rules(kAnchor)),
            "Command failed: Failed to check anchor rules: " + enoent);
  EXPECT_EQ(shown(missing.load_anchor_rules(kAnchor, "/x")),
            "Command failed: Failed to load anchor rules: " + enoent);
  EXPECT_EQ(shown(missing.flush_anchor_rules(kAnchor)),
            "Command failed: Failed to flush anchor rules: " + enoent);
  EXPECT_EQ(shown(validate_anchor_file(missing, "/x")),
            "Command failed: Failed to validate anchor file: " + enoent);
}

// A run killed by a signal is a failed run, even though pfctl printed nothing.
TEST(PfctlOperations, KilledRunIsAFailedRun) {
  StandinPf pf;
  const auto script = pf.root() / "killed";
  testing::write_text(script, "#!/bin/sh\nkill -9 $$\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  const Pfctl killed(pf.runner(), script.string());
  EXPECT_EQ(shown(killed.is_enabled()), "Command failed: pfctl command failed");
  EXPECT_EQ(shown(killed.enable()), "Command failed: pfctl -e failed: ");
  EXPECT_EQ(shown(killed.anchor_has_rules(kAnchor)), "false");
}

}  // namespace
}  // namespace korvo::killswitch
