// The stand-in binary itself: answers, stored state and scripted answers (nftables kept out).

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.h"
#include "common/test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kPfctl = KORVO_BINARY_DIR "/platform/standins/pfctl";

using korvo::test::read_text;
using korvo::test::write_text;

class PfctlStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the buffer in place, so each test gets a fresh root that
    // TearDown removes.
    std::string tmpl = (fs::temp_directory_path() / "pfctl-standin-test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(state());
    write_text(state() / "no-enforce", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path state() const { return root_ / "state"; }

  // "status|stdout|stderr" of one invocation.
  std::string pfctl(const std::vector<std::string>& args) {
    korvo::ProcessOptions o;
    o.extra_env.emplace_back("KORVO_PFCTL_STATE_DIR", state().string());
    auto r = runner_.run(kPfctl, args, o);
    if (!r) return "spawn: " + r.error().message();
    return std::to_string(r->exit_code.value_or(-1)) + "|" + r->stdout_bytes + "|" +
           r->stderr_bytes;
  }

  fs::path root_;
  korvo::SystemProcessRunner runner_;
};

// Every invocation is journaled in order, including those that fail or are refused as usage
// errors.
TEST_F(PfctlStandin, SwitchAnswersLikePfctl) {
  EXPECT_EQ(pfctl({"-d"}), "1||pfctl: pf not enabled\n");
  EXPECT_EQ(pfctl({"-e"}), "0||pf enabled\n");
  EXPECT_EQ(pfctl({"-e"}), "1||pfctl: pf already enabled\n");
  EXPECT_TRUE(pfctl({"-s", "info"}).starts_with("0|Status: Enabled for "));
  EXPECT_EQ(pfctl({"-d"}), "0||pf disabled\n");
  EXPECT_TRUE(pfctl({"-s", "info"}).starts_with("0|Status: Disabled for "));
  EXPECT_TRUE(pfctl({"-s", "rules"}).starts_with("1||usage: pfctl"));
  EXPECT_TRUE(pfctl({"-ef"}).starts_with("1||usage: pfctl"));
  EXPECT_EQ(read_text(state() / "journal"), "-d\n-e\n-e\n-s info\n-d\n-s info\n-s rules\n-ef\n");
}

// "-n -f" only parses, so the anchor stays empty. A loaded file prints normalized: the comment is
// dropped and "to X" gains "from any".
TEST_F(PfctlStandin, LoadReplacesFailedLoadKeepsFlushEmpties) {
  const std::string a = "com.apple/korvo_vpn_killswitch";
  const fs::path f = root_ / "rules";
  write_text(f, "# c\npass quick to 192.0.2.1\nblock drop quick all\n");
  EXPECT_EQ(pfctl({"-a", a, "-s", "rules"}), "0||");
  EXPECT_EQ(pfctl({"-n", "-f", f}), "0||");
  EXPECT_EQ(pfctl({"-a", a, "-s", "rules"}), "0||");  // parse only
  EXPECT_EQ(pfctl({"-a", a, "-f", f}), "0||");
  EXPECT_EQ(pfctl({"-a", a, "-s", "rules"}),
            "0|pass quick from any to 192.0.2.1\nblock drop quick all\n|");

  write_text(f, "block drop quick all\n");
  EXPECT_EQ(pfctl({"-a", a, "-f", f}), "0||");
  EXPECT_EQ(pfctl({"-a", a, "-s", "rules"}), "0|block drop quick all\n|");

  write_text(f, "pass quick to 192.0.2.1\npass everything\n");
  EXPECT_EQ(pfctl({"-a", a, "-f", f}),
            "1||" + f.string() +
                ":2: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n");
  // The failed load left the previous rule set in place.
  EXPECT_EQ(pfctl({"-a", a, "-s", "rules"}), "0|block drop quick all\n|");
  EXPECT_EQ(pfctl({"-a", a, "-f", (root_ / "missing").string()}),
            "1||pfctl: " + (root_ / "missing").string() + ": No such file or directory\n");

  EXPECT_EQ(pfctl({"-a", a, "-F", "rules"}), "0||rules cleared\n");
  EXPECT_EQ(pfctl({"-a", a, "-s", "rules"}), "0||");
}

// The anchor name is stored inside the state folder, so "../.." reaches no outer folder but still
// reads back its own rules. Its percent-encoded spelling is a different anchor that holds nothing.
TEST_F(PfctlStandin, AnchorNamesStayInsideTheStateFolder) {
  const fs::path f = root_ / "rules";
  write_text(f, "block drop quick all\n");
  EXPECT_EQ(pfctl({"-a", "../../escape", "-f", f}), "0||");
  EXPECT_FALSE(fs::exists(root_ / "escape.rules"));
  EXPECT_FALSE(fs::exists(state() / "escape.rules"));
  EXPECT_EQ(pfctl({"-a", "../../escape", "-s", "rules"}), "0|block drop quick all\n|");
  EXPECT_EQ(pfctl({"-a", "..%2F..%2Fescape", "-s", "rules"}), "0||");
}

TEST_F(PfctlStandin, ScriptedAnswersReplaceTheAction) {
  write_text(state() / "fail",
             "# comment\n"
             "@2 -s info\t0\t\tStatus: Enabled\\n\n"
             "-e\t3\tpfctl: DIOCSTART: Operation not permitted\\n\tout\\tput\n");
  // The "-e" line's fourth field is stdout, with "\t" turned into a tab.
  EXPECT_EQ(pfctl({"-e"}), "3|out\tput|pfctl: DIOCSTART: Operation not permitted\n");
  // "@2" applies only to the second "-s info" in the journal; this first one runs the real action.
  EXPECT_TRUE(pfctl({"-s", "info"}).starts_with("0|Status: Disabled"));
  EXPECT_EQ(pfctl({"-s", "info"}), "0|Status: Enabled\n|");
  EXPECT_TRUE(pfctl({"-s", "info"}).starts_with("0|Status: Disabled"));
  // The scripted "-e" replaced the action, so pf was never switched on.
  EXPECT_FALSE(fs::exists(state() / "enabled"));
}

}  // namespace
