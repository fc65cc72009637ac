#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fakes.h"
#include "tunnel/interface.h"

namespace korvo::tunnel {
namespace {

using testing::ScriptedRunner;
using ::testing::ElementsAre;
using Line = CapturedOutput::Line;
using S = CapturedOutput::Stream;

AllowedIp net(const char* ip, std::uint8_t prefix) { return AllowedIp{IpAddress::parse(ip).value(), prefix}; }

WireGuardConfig with_addresses(std::vector<AllowedIp> addresses, std::optional<std::uint16_t> mtu = 1420) {
  WireGuardConfig c;
  c.address = std::move(addresses);
  c.mtu = mtu;
  return c;
}

TEST(CreateTunConfig, TakesTheFirstIpv4AddressAndTheMtu) {
  struct Case {
    std::vector<AllowedIp> addresses;
    std::optional<std::uint16_t> mtu;
    std::optional<std::string> address;
    std::optional<std::string> netmask;
    std::uint16_t expected_mtu;
  };
  const Case cases[] = {
      {{net("fd00::2", 128), net("10.64.0.2", 32)}, std::nullopt, "10.64.0.2", "255.255.255.255", 1420},
      {{net("10.8.0.7", 24)}, 1280, "10.8.0.7", "255.255.255.0", 1280},
      {{net("10.8.0.7", 0), net("10.9.0.1", 32)}, 1500, "10.8.0.7", "0.0.0.0", 1500},
      {{net("fd00::2", 128)}, 1420, std::nullopt, std::nullopt, 1420},
  };
  for (const auto& c : cases) {
    auto tun = create_tun_config(with_addresses(c.addresses, c.mtu));
    ASSERT_TRUE(tun);
    EXPECT_FALSE(tun->name);
    EXPECT_FALSE(tun->broadcast);
    EXPECT_TRUE(tun->up);
    EXPECT_EQ(tun->mtu, c.expected_mtu);
    if (c.address) {
      EXPECT_EQ(tun->address->to_string(), *c.address);
      // Point-to-point: the destination is the address itself; host bits are kept.
      EXPECT_EQ(tun->destination->to_string(), *c.address);
      EXPECT_EQ(tun->netmask->to_string(), *c.netmask);
    } else {
      EXPECT_FALSE(tun->address);
      EXPECT_FALSE(tun->destination);
      EXPECT_FALSE(tun->netmask);
    }
  }
}

class InterfaceAddressTest : public ::testing::Test {
 protected:
  TunnelContext ctx() {
    TunnelContext c;
    c.runner = runner;
    c.tools.ifconfig = "/sbin/ifconfig";
    c.output = output;
    return c;
  }
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<CapturedOutput> output = std::make_shared<CapturedOutput>();
};

TEST_F(InterfaceAddressTest, AddsEachAddressAsAnAliasInOrder) {
  auto added = configure_interface_addresses(ctx(), "utun4", with_addresses({net("10.0.0.2", 32), net("fd00::2", 128)}));
  ASSERT_TRUE(added);
  EXPECT_THAT(*added, ElementsAre(net("10.0.0.2", 32), net("fd00::2", 128)));
  EXPECT_THAT(runner->lines(), ElementsAre("ifconfig utun4 inet 10.0.0.2/32 10.0.0.2 alias",
                                           "ifconfig utun4 inet6 fd00::2/128 alias"));
  EXPECT_THAT(output->lines(), ElementsAre(Line{S::Out, "[#] ifconfig utun4 inet 10.0.0.2/32 10.0.0.2 alias"},
                                           Line{S::Out, "[#] ifconfig utun4 inet6 fd00::2/128 alias"}));
}

TEST_F(InterfaceAddressTest, EmptyListDoesNothing) {
  auto added = configure_interface_addresses(ctx(), "utun4", with_addresses({}));
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty());
  EXPECT_TRUE(output->lines().empty());
}

TEST_F(InterfaceAddressTest, FailureStopsAtTheFailingAddress) {
  runner->on_line("ifconfig utun4 inet6 fd00::2/128 alias", testing::exited(1, "", "ifconfig: bad \xFF value\n"));
  auto added = configure_interface_addresses(
      ctx(), "utun4", with_addresses({net("10.0.0.2", 32), net("fd00::2", 128), net("10.0.0.3", 32)}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(),
            "Failed to configure TUN device: Failed to configure IPv6 address: ifconfig: bad \xEF\xBF\xBD value\n");
  EXPECT_EQ(runner->lines().size(), 2u);  // the third is not tried, the first is not removed

  runner->on_line("ifconfig utun4 inet 10.0.0.2/32 10.0.0.2 alias", std::unexpected(SpawnError{EACCES}));
  auto spawn = configure_interface_addresses(ctx(), "utun4", with_addresses({net("10.0.0.2", 32)}));
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().to_string(), "I/O operation failed: Permission denied (os error 13)");
}

TEST_F(InterfaceAddressTest, CleanupOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ScriptedRunner::Result>> script;
    std::vector<Line> expected;
  };
  const auto gone = testing::exited(1, "", "ifconfig: interface utun4 does not exist\n");
  const Case cases[] = {
      {"all removed",
       {},
       {{S::Out, "[#] Cleaning up 2 interface address(es) on utun4..."},
        {S::Out, "[#] ifconfig utun4 inet 10.0.0.2 -alias"},
        {S::Out, "[#] Successfully removed address 10.0.0.2"},
        {S::Out, "[#] ifconfig utun4 inet6 fd00::2 -alias"},
        {S::Out, "[#] Successfully removed address fd00::2"},
        {S::Out, "All interface addresses cleaned up successfully"}}},
      {"interface already gone",
       {{"ifconfig utun4 inet 10.0.0.2 -alias", gone}, {"ifconfig utun4 inet6 fd00::2 -alias", gone}},
       {{S::Out, "[#] Cleaning up 2 interface address(es) on utun4..."},
        {S::Out, "[#] ifconfig utun4 inet 10.0.0.2 -alias"},
        {S::Out, "[#] Address 10.0.0.2 already removed (interface utun4 was already cleaned up by OS)"},
        {S::Out, "[#] ifconfig utun4 inet6 fd00::2 -alias"},
        {S::Out, "[#] Address fd00::2 already removed (interface utun4 was already cleaned up by OS)"},
        {S::Out, "[#] Interface utun4 was already removed by OS - 2 address(es) auto-cleaned"}}},
      {"one gone, one failing",
       {{"ifconfig utun4 inet 10.0.0.2 -alias", gone},
        {"ifconfig utun4 inet6 fd00::2 -alias", testing::exited(1, "", "busy")}},
       {{S::Out, "[#] Cleaning up 2 interface address(es) on utun4..."},
        {S::Out, "[#] ifconfig utun4 inet 10.0.0.2 -alias"},
        {S::Out, "[#] Address 10.0.0.2 already removed (interface utun4 was already cleaned up by OS)"},
        {S::Out, "[#] ifconfig utun4 inet6 fd00::2 -alias"},
        {S::Err, "Warning: Failed to remove address fd00::2: busy"},
        {S::Out, "[#] Interface utun4 was already removed by OS - 1 address(es) auto-cleaned"},
        {S::Err, "Some addresses failed to cleanup: fd00::2: busy"}}},
      {"tool missing and a failure",
       {{"ifconfig utun4 inet 10.0.0.2 -alias", std::unexpected(SpawnError{ENOENT})},
        {"ifconfig utun4 inet6 fd00::2 -alias", testing::exited(1, "", "busy")}},
       {{S::Out, "[#] Cleaning up 2 interface address(es) on utun4..."},
        {S::Out, "[#] ifconfig utun4 inet 10.0.0.2 -alias"},
        {S::Err, "Warning: Failed to execute ifconfig for 10.0.0.2: No such file or directory (os error 2)"},
        {S::Out, "[#] ifconfig utun4 inet6 fd00::2 -alias"},
        {S::Err, "Warning: Failed to remove address fd00::2: busy"},
        {S::Err, "Some addresses failed to cleanup: 10.0.0.2: No such file or directory (os error 2); fd00::2: busy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<ScriptedRunner>();
    output->clear();
    for (const auto& [line, result] : c.script) runner->on_line(line, result);
    EXPECT_TRUE(cleanup_interface_addresses(ctx(), "utun4", {net("10.0.0.2", 32), net("fd00::2", 128)}));
    EXPECT_EQ(output->lines(), c.expected);
  }

  output->clear();
  EXPECT_TRUE(cleanup_interface_addresses(ctx(), "utun4", {}));
  EXPECT_THAT(output->lines(), ElementsAre(Line{S::Out, "No interface addresses to cleanup"}));
}

}  // namespace
}  // namespace korvo::tunnel
