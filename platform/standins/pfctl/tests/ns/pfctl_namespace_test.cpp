// The stand-in's nftables enforcement, inside a network namespace of the test's own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/process.h"
#include "common/test_skip.h"

namespace {

namespace fs = std::filesystem;

const std::string kPfctl = KORVO_BINARY_DIR "/platform/standins/pfctl";

class PfctlStandinNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) KORVO_SKIP_TEST("needs root for a private network namespace");
    auto probe = runner_.run("/usr/bin/unshare", {"--net", "/bin/true"});
    if (!probe || !probe->success()) KORVO_SKIP_TEST("unshare --net is unavailable");
    std::string tmpl = (fs::temp_directory_path() / "pfctl-standin-ns-test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(state());
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  fs::path state() const { return root_ / "state"; }

  fs::path root_;
  // Runs `sh` in a fresh network namespace with the stand-in's state folder set.
  std::expected<korvo::ProcessOutput, korvo::SpawnError> in_namespace(const std::string& sh) {
    korvo::ProcessOptions o;
    o.extra_env.emplace_back("KORVO_PFCTL_STATE_DIR", state().string());
    o.timeout = std::chrono::seconds(30);
    return runner_.run("/usr/bin/unshare", {"--net", "/bin/sh", "-c", sh}, o);
  }

  korvo::SystemProcessRunner runner_;
};

// Enforcement runs only inside a network namespace of the test's own.
TEST_F(PfctlStandinNamespace, EnforcementFollowsPfAndTheAnchor) {
  const std::string f = (root_ / "rules").string();
  std::ofstream(f) << "pass quick on lo0 all\n"
                       "pass quick on utun3 to 10.64.0.2/32 keep state (if-bound)\n"
                       "block drop quick all\n";
  const std::string p = kPfctl;
  const std::string sh =
      "set -e; ip link set lo up\n"
      "list() { nft list tables | grep -c korvo_pf || true; }\n"
      "echo \"start $(list)\"\n" +
      p + " -a com.apple/ks -f " + f + "\necho \"loaded-off $(list)\"\n" + p +
      " -e 2>/dev/null\necho \"on $(list) $(cat " + state().string() + "/enforcement)\"\n" +
      "nft list chain inet korvo_pf output | grep -q 'oifname \"lo\" ct mark set'\n" +
      // An if-bound flow passes on its state on its own interface only.
      "nft list chain inet korvo_pf output | grep -q 'ct mark 0x[0-9a-f]* oifname \"utun3\" accept'\n" +
      "nft list chain inet korvo_pf output | grep -q 'oifname \"utun3\" ip daddr 10.64.0.2 ct mark set'\n" +
      "nft list chain inet korvo_pf forward | grep -q 'drop'\n" +
      // Rules outside com.apple/ are not evaluated by the main ruleset.
      p + " -a other -f " + f + "\n" + p + " -a com.apple/ks -F rules 2>/dev/null\necho \"flushed $(list)\"\n" +
      p + " -a com.apple/ks -f " + f + "\necho \"reloaded $(list)\"\n" + p +
      " -d 2>/dev/null\necho \"off $(list) $(cat " + state().string() + "/enforcement)\"\n";
  korvo::ProcessOptions o;
  o.extra_env.emplace_back("KORVO_PFCTL_STATE_DIR", state().string());
  o.timeout = std::chrono::seconds(30);
  auto r = runner_.run("/usr/bin/unshare", {"--net", "/bin/sh", "-c", sh}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes,
            "start 0\nloaded-off 0\non 1 applied\nflushed 0\nreloaded 1\noff 0 removed\n")
      << r->stderr_bytes;
  EXPECT_TRUE(r->success()) << r->stderr_bytes;
}

// The guard compares with a namespace, not with one kernel's numbers: a namespace named as off
// limits is left alone like the host's.
TEST_F(PfctlStandinNamespace, ProtectedNamespaceIsNeverEnforced) {
  const std::string f = (root_ / "rules").string();
  std::ofstream(f) << "block drop quick all\n";
  const std::string p = kPfctl;
  auto r = in_namespace("export KORVO_PFCTL_PROTECTED_NETNS=/proc/$$/ns/net\n" + p + " -a com.apple/ks -f " + f +
                        " && " + p + " -e 2>/dev/null\necho \"$(nft list tables | grep -c korvo_pf) $(cat " +
                        state().string() + "/enforcement)\"\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "0 skipped: initial network namespace\n") << r->stderr_bytes;
}

// When the new state cannot be stored, the rules in force stay those of the stored state.
TEST_F(PfctlStandinNamespace, StateThatCannotBeStoredIsNotEnforced) {
  const std::string f = (root_ / "rules").string();
  std::ofstream(f) << "block drop quick all\n";
  fs::create_directories(state() / "anchors" / "com.apple%2Fks.rules" / "in-the-way");
  const std::string p = kPfctl;
  auto r = in_namespace(p + " -e 2>/dev/null\n" + p + " -a com.apple/ks -f " + f +
                        "\necho \"status $? $(nft list tables | grep -c korvo_pf)\"\n" + p +
                        " -a other -f " + f + "\necho \"other $?\"\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "status 1 0\nother 0\n");
  EXPECT_NE(r->stderr_bytes.find("pfctl: cannot store anchor com.apple/ks"), std::string::npos)
      << r->stderr_bytes;
}

}  // namespace
