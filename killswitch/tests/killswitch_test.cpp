#include <gtest/gtest.h>

#include <optional>

#include "killswitch/builder.h"
#include "killswitch/config_builder.h"
#include "standin_pf.h"

namespace korvo::killswitch {
namespace {

using testing::read_text;
using testing::StandinPf;
using Calls = std::vector<std::string>;

constexpr const char* kName = "korvo_vpn_killswitch";
const std::string kAnchor = std::string("com.apple/") + kName;
const Calls kFlush = {"-a " + kAnchor + " -F rules", "-a " + kAnchor + " -s rules"};

Calls concat(std::initializer_list<Calls> parts) {
  Calls all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class MacOSKillSwitchTest : public ::testing::Test {
 protected:
  KillSwitchBuilder builder() const {
    return KillSwitchBuilder(pf_.pfctl(), (pf_.anchors() / "nested").string())
        .with_anchor_name(kName);
  }
  std::string rules_file() const { return (pf_.anchors() / "nested" / kName).string(); }
  Calls load() const { return {"-a " + kAnchor + " -f " + rules_file(), "-a " + kAnchor + " -s rules"}; }
  Calls validate() const { return {"-n -f " + rules_file()}; }

  StandinPf pf_;
};

TEST_F(MacOSKillSwitchTest, BuildWritesAndChecksRulesOnlyAndDropDisables) {
  {
    auto ks = builder().build();
    ASSERT_TRUE(ks) << ks.error().display();
    EXPECT_EQ(ks->rules_file(), rules_file());
    EXPECT_EQ(ks->anchor_path(), kAnchor);
    EXPECT_EQ(read_text(rules_file()), generate_pf_rules(Config{}));
    EXPECT_EQ(std::filesystem::status(pf_.anchors()).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(pf_.take_journal(), validate());
  }
  // pf was off: "not enabled" counts as success, so no verification query follows.
  EXPECT_EQ(pf_.take_journal(), concat({kFlush, {"-d"}}));
}

TEST_F(MacOSKillSwitchTest, EnableReloadDisableSequence) {
  const Config first = ConfigBuilder().allow_cidr("192.0.2.1").build();
  auto ks = builder().with_config(first).build();
  ASSERT_TRUE(ks);
  pf_.take_journal();

  ASSERT_TRUE(ks->enable());
  EXPECT_EQ(pf_.take_journal(), concat({{"-e", "-s info"}, load()}));
  EXPECT_TRUE(pf_.pf_on());
  EXPECT_NE(pf_.anchor_rules(kAnchor).find("192.0.2.1"), std::string::npos);

  const Config second = ConfigBuilder()
                            .allow_udp_endpoint("203.0.113.10:51820")
                            .allow_on_tunnel("10.64.0.2/32")
                            .tunnel_interface("utun3")
                            .build();
  ASSERT_TRUE(ks->reload_rules(second));
  // The load replaces the anchor's rules: no flush in between.
  EXPECT_EQ(pf_.take_journal(), concat({validate(), load()}));
  EXPECT_EQ(read_text(rules_file()), generate_pf_rules(second));
  EXPECT_EQ(pf_.anchor_rules(kAnchor).find("192.0.2.1"), std::string::npos);
  EXPECT_NE(pf_.anchor_rules(kAnchor).find("203.0.113.10"), std::string::npos);
  EXPECT_NE(pf_.anchor_rules(kAnchor).find(
                "pass quick on utun3 from any to 10.64.0.2/32 keep state (if-bound)\n"),
            std::string::npos);

  auto status = ks->pf_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status);
  EXPECT_EQ(pf_.take_journal(), Calls{"-s info"});

  ASSERT_TRUE(ks->disable());
  EXPECT_EQ(pf_.take_journal(), concat({kFlush, {"-d", "-s info"}}));
  EXPECT_FALSE(pf_.pf_on());
  EXPECT_EQ(pf_.anchor_rules(kAnchor), "");
  EXPECT_TRUE(std::filesystem::exists(rules_file()));  // the rules file stays

  ks = std::unexpected(KillSwitchError{});  // ends the instance's life
  EXPECT_EQ(pf_.take_journal(), concat({kFlush, {"-d"}}));
}

TEST_F(MacOSKillSwitchTest, FailedReloadKeepsRulesInForce) {
  auto ks = builder().with_config(ConfigBuilder().allow_cidr("192.0.2.1").build()).build();
  ASSERT_TRUE(ks && ks->enable());
  pf_.take_journal();

  pf_.script("-a " + kAnchor + " -f " + rules_file() + "\t1\tpfctl: DIOCXCOMMIT: Device busy\\n\n");
  auto r = ks->reload_rules(ConfigBuilder().allow_cidr("198.51.100.9").build());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Command failed: pfctl -a " + kAnchor + " -f " + rules_file() +
                                     " failed: pfctl: DIOCXCOMMIT: Device busy\n");
  EXPECT_EQ(pf_.take_journal(), concat({validate(), {load()[0]}}));
  EXPECT_NE(pf_.anchor_rules(kAnchor).find("192.0.2.1"), std::string::npos);
  EXPECT_TRUE(pf_.pf_on());

  // A rules file pfctl rejects never reaches the anchor either.
  pf_.script("-n -f " + rules_file() + "\t1\tsyntax error\\n\n");
  r = ks->reload_rules(Config{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Command failed: Anchor file syntax validation failed: syntax error\n");
  EXPECT_EQ(pf_.take_journal(), validate());
  EXPECT_NE(pf_.anchor_rules(kAnchor).find("192.0.2.1"), std::string::npos);
}

TEST_F(MacOSKillSwitchTest, RejectedRulesGiveNoInstance) {
  pf_.script("-n -f " + rules_file() + "\t1\tbad rules\\n\n");
  auto ks = builder().with_config(ConfigBuilder().allow_dhcp().build()).build();
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error().display(), "Command failed: Anchor file syntax validation failed: bad rules\n");
  EXPECT_NE(read_text(rules_file()).find("# Allow DHCP"), std::string::npos);
  EXPECT_EQ(pf_.take_journal(), validate());  // no instance, so no disable either
}

TEST_F(MacOSKillSwitchTest, EnableWithoutRulesFileTouchesNothing) {
  auto ks = builder().build();
  ASSERT_TRUE(ks);
  std::filesystem::remove(rules_file());
  pf_.take_journal();
  auto r = ks->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid configuration: Anchor file not found: " + rules_file());
  EXPECT_EQ(pf_.take_journal(), Calls{});
}

TEST_F(MacOSKillSwitchTest, FailedLoadLeavesPfOnUntilDropped) {
  auto ks = builder().build();
  ASSERT_TRUE(ks);
  pf_.script("-a " + kAnchor + " -f " + rules_file() + "\t1\tpfctl: busy\\n\n");
  ASSERT_FALSE(ks->enable());
  EXPECT_TRUE(pf_.pf_on());
  pf_.take_journal();
  ks = std::unexpected(KillSwitchError{});  // ends the instance's life
  EXPECT_FALSE(pf_.pf_on());
  EXPECT_EQ(pf_.take_journal(), concat({kFlush, {"-d", "-s info"}}));
}

TEST_F(MacOSKillSwitchTest, FlushFailureNeverStopsTheSwitchOff) {
  auto ks = builder().build();
  ASSERT_TRUE(ks && ks->enable());
  pf_.script(kFlush[0] + "\t1\tpfctl: busy\\n\n");
  pf_.take_journal();
  EXPECT_TRUE(ks->disable());
  EXPECT_EQ(pf_.take_journal(), (Calls{kFlush[0], "-d", "-s info"}));
  EXPECT_FALSE(pf_.pf_on());
}

TEST_F(MacOSKillSwitchTest, MovedFromInstanceRunsNothing) {
  auto built = builder().build();
  ASSERT_TRUE(built);
  pf_.take_journal();
  std::optional<MacOSKillSwitch> target;
  {
    MacOSKillSwitch source = std::move(*built);
    built = std::unexpected(KillSwitchError{});  // destroys the moved-from original
    target.emplace(std::move(source));
  }
  EXPECT_EQ(pf_.take_journal(), Calls{});
  EXPECT_EQ(target->anchor_name(), kName);

  // Move-assignment ends the life of the instance it replaces, once.
  auto other = builder().build();
  ASSERT_TRUE(other);
  pf_.take_journal();
  *target = std::move(*other);
  EXPECT_EQ(pf_.take_journal(), concat({kFlush, {"-d"}}));
  other = std::unexpected(KillSwitchError{});
  target.reset();
  EXPECT_EQ(pf_.take_journal(), concat({kFlush, {"-d"}}));
}

TEST_F(MacOSKillSwitchTest, BuilderDefaultsAndRebuild) {
  auto ks = KillSwitchBuilder(pf_.pfctl(), pf_.anchors().string()).build();
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->anchor_name(), "korvo_killswitch");
  EXPECT_EQ(ks->rules_file(), (pf_.anchors() / "korvo_killswitch").string());

  // Building again for the same anchor rewrites the same file.
  auto again = KillSwitchBuilder(pf_.pfctl(), pf_.anchors().string())
                   .with_config(ConfigBuilder().allow_dhcp().build())
                   .build();
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(again->rules_file()), generate_pf_rules(ConfigBuilder().allow_dhcp().build()));
}

TEST_F(MacOSKillSwitchTest, UnsafeOrUncreatableFolderRefused) {
  std::filesystem::create_directories(pf_.anchors());
  std::filesystem::permissions(pf_.anchors(), std::filesystem::perms(0777));
  auto ks = KillSwitchBuilder(pf_.pfctl(), pf_.anchors().string()).build();
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error().display(), "Command failed: Failed to create anchor directory: " +
                                      pf_.anchors().string() +
                                      " is not owned by this user or is writable by others");
  EXPECT_FALSE(std::filesystem::exists(pf_.anchors() / "korvo_killswitch"));

  testing::write_text(pf_.root() / "file", "");
  ks = KillSwitchBuilder(pf_.pfctl(), (pf_.root() / "file" / "sub").string()).build();
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error().display(),
            "Command failed: Failed to create anchor directory: Not a directory (os error 20)");
  EXPECT_EQ(pf_.take_journal(), Calls{});
}

}  // namespace
}  // namespace korvo::killswitch
