// The stand-in tools run as the daemon runs them (absolute path, clean environment), inside
// private network and mount namespaces with their own /run and /etc/resolv.conf.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.h"
#include "common/test_files.h"
#include "namespace.h"
#include "platform/routing.h"
#include "platform/tun.h"

namespace korvo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToolDir = KORVO_BINARY_DIR "/platform/standins/";

struct Result {
  int status = -1;
  std::string out, err;
};

Result tool(const std::string& name, const std::vector<std::string>& args) {
  SystemProcessRunner runner;
  ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  auto r = runner.run(kToolDir + name, args, options);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_TRUE(r->exit_code.has_value()) << name << " ended by a signal";
  return {r->exit_code.value_or(-1), r->stdout_text(), r->stderr_text()};
}

using korvo::test::read_text;

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

IpAddress ip(const char* text) { return IpAddress::parse(text).value(); }

std::unique_ptr<TunDevice> tunnel_device() {
  TunConfig config;
  config.address = ip("10.64.0.2");
  config.destination = ip("10.64.0.2");
  config.netmask = ip("255.255.255.255");
  auto dev = create_tun_device(config);
  EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error());
  return dev ? std::move(*dev) : nullptr;
}

TEST(IfconfigStandin, AddsAndRemovesAddressesInTheTunnelLibraryForms) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string&) {
    auto dev = tunnel_device();
    ASSERT_TRUE(dev);
    const std::string utun = dev->name();

    // The device was created with its first address; adding it again as an alias succeeds.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {utun, "inet", "10.64.0.2/32", "10.64.0.2", "alias"},
             {utun, "inet", "10.8.0.7/24", "10.8.0.7", "alias"},
             {utun, "inet6", "fd00::2/128", "alias"},
             {utun, "inet6", "2001:db8::7/64", "alias"}}) {
      const Result r = tool("ifconfig", args);
      EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
      EXPECT_EQ(r.err, "");
    }
    Result shown = tool("ifconfig", {utun});
    EXPECT_EQ(shown.status, 0);
    EXPECT_THAT(shown.out, HasSubstr(utun + ": flags="));
    EXPECT_THAT(shown.out, HasSubstr("UP"));
    EXPECT_THAT(shown.out, HasSubstr("mtu 1420"));
    EXPECT_THAT(shown.out, HasSubstr("\tinet 10.64.0.2 --> 10.64.0.2 netmask 0xffffffff\n"));
    EXPECT_THAT(shown.out, HasSubstr("\tinet 10.8.0.7 --> 10.8.0.7 netmask 0xffffff00\n"));
    EXPECT_THAT(shown.out, HasSubstr("\tinet6 fd00::2 prefixlen 128\n"));
    EXPECT_THAT(shown.out, HasSubstr("\tinet6 2001:db8::7 prefixlen 64\n"));

    for (const auto& args : std::vector<std::vector<std::string>>{
             {utun, "inet", "10.8.0.7", "-alias"}, {utun, "inet6", "fd00::2", "-alias"}}) {
      const Result r = tool("ifconfig", args);
      EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
    }
    shown = tool("ifconfig", {utun});
    EXPECT_THAT(shown.out, Not(HasSubstr("10.8.0.7")));
    EXPECT_THAT(shown.out, Not(HasSubstr("fd00::2")));
    EXPECT_THAT(shown.out, HasSubstr("2001:db8::7"));

    // Removing an address the interface does not have.
    Result missing = tool("ifconfig", {utun, "inet", "10.8.0.7", "-alias"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n");
    missing = tool("ifconfig", {utun, "inet6", "fd00::2", "-alias"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ifconfig: ioctl (SIOCDIFADDR_IN6): Can't assign requested address\n");

    // Down and up.
    EXPECT_EQ(tool("ifconfig", {utun, "down"}).status, 0);
    EXPECT_THAT(tool("ifconfig", {utun}).out, Not(HasSubstr("<UP")));
    EXPECT_EQ(tool("ifconfig", {utun, "up"}).status, 0);
    EXPECT_THAT(tool("ifconfig", {utun}).out, HasSubstr("<UP"));
  });
}

TEST(IfconfigStandin, AnswersForMissingInterfacesAndBadArguments) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string&) {
    auto dev = tunnel_device();
    ASSERT_TRUE(dev);
    const std::string utun = dev->name();
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string err;
    };
    const Case cases[] = {
        {{"utun99"}, 1, "ifconfig: interface utun99 does not exist\n"},
        {{"utun99", "down"}, 1, "ifconfig: interface utun99 does not exist\n"},
        {{"utun99", "inet", "10.0.0.2", "-alias"}, 1, "ifconfig: interface utun99 does not exist\n"},
        {{"utun99", "inet6", "fd00::2", "-alias"}, 1, "ifconfig: interface utun99 does not exist\n"},
        {{"a-name-far-too-long-for-an-interface"}, 1,
         "ifconfig: interface a-name-far-too-long-for-an-interface does not exist\n"},
        {{utun, "inet", "10.0.0.300/32", "10.0.0.3", "alias"}, 1, "ifconfig: 10.0.0.300/32: bad value\n"},
        {{utun, "inet", "fd00::2/128", "fd00::2", "alias"}, 1, "ifconfig: fd00::2/128: bad value\n"},
        {{utun, "inet", "10.0.0.2/32", "10.0.0.x", "alias"}, 1, "ifconfig: 10.0.0.x: bad value\n"},
        {{utun, "inet6", "10.0.0.2/32", "alias"}, 1, "ifconfig: 10.0.0.2/32: bad value\n"},
    };
    for (const Case& c : cases) {
      const Result r = tool("ifconfig", c.args);
      EXPECT_EQ(r.status, c.status) << c.args[0];
      EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {utun, "inet"}, {utun, "inet", "10.0.0.2/32", "alias"}, {utun, "destroy"}}) {
      const Result r = tool("ifconfig", args);
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("usage: ifconfig"));
    }
    // Once the device is closed the interface and its addresses are gone.
    dev.reset();
    const Result gone = tool("ifconfig", {utun, "inet", "10.64.0.2", "-alias"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "ifconfig: interface " + utun + " does not exist\n");
  });
}

TEST(RouteStandin, AddsAndDeletesHostRoutesThroughAGateway) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string&) {
    TunConfig config;
    config.address = ip("192.0.2.2");
    config.destination = ip("192.0.2.1");
    config.netmask = ip("255.255.255.255");
    auto dev = create_tun_device(config);
    ASSERT_TRUE(dev.has_value());
    auto routing = system_routing_socket();
    auto handle = routing->open();
    ASSERT_TRUE(handle.has_value());
    const std::uint32_t index = routing->interface_index((*dev)->name());
    ASSERT_TRUE((*handle)->add({ip("2001:db8:ff::"), 64, std::nullopt, index}).has_value());

    const RouteEntry host{ip("198.51.100.7"), 32, ip("192.0.2.1"), index};
    Result r = tool("route", {"add", "-host", "198.51.100.7", "192.0.2.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add host 198.51.100.7: gateway 192.0.2.1\n");
    EXPECT_THAT((*handle)->list().value(), ::testing::Contains(host));

    r = tool("route", {"add", "-host", "198.51.100.7", "192.0.2.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "route: writing to routing socket: File exists\n");
    EXPECT_EQ(r.out, "add host 198.51.100.7: gateway 192.0.2.1: File exists\n");

    r = tool("route", {"delete", "-host", "198.51.100.7", "192.0.2.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "delete host 198.51.100.7: gateway 192.0.2.1\n");
    EXPECT_THAT((*handle)->list().value(), Not(::testing::Contains(host)));

    r = tool("route", {"delete", "-host", "198.51.100.7", "192.0.2.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "route: writing to routing socket: not in table\n");
    EXPECT_EQ(r.out, "delete host 198.51.100.7: gateway 192.0.2.1: not in table\n");

    // IPv6 host route: the family follows the addresses.
    r = tool("route", {"add", "-host", "2001:db8::7", "2001:db8:ff::1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add host 2001:db8::7: gateway 2001:db8:ff::1\n");
    r = tool("route", {"delete", "-host", "2001:db8::7", "2001:db8:ff::1"});
    EXPECT_EQ(r.status, 0) << r.err;

    // A gateway off every link is refused by the system.
    r = tool("route", {"add", "-host", "203.0.113.9", "198.51.100.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "route: writing to routing socket: Network is unreachable\n");
  });
}

TEST(RouteStandin, RefusesOtherForms) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string&) {
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string err;
    };
    const Case cases[] = {
        {{"add", "-host", "example.com", "192.0.2.1"}, 1, "route: bad address: example.com\n"},
        {{"add", "-host", "198.51.100.7", "2001:db8::1"}, 1, "route: bad address: 2001:db8::1\n"},
        {{"add", "-net", "198.51.100.0/24", "192.0.2.1"}, 64,
         "usage: route [-dnqtv] command [[modifiers] args]\n"},
        {{"flush"}, 64, "usage: route [-dnqtv] command [[modifiers] args]\n"},
        {{}, 64, "usage: route [-dnqtv] command [[modifiers] args]\n"},
    };
    for (const Case& c : cases) {
      const Result r = tool("route", c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
    }
  });
}

TEST(NetworksetupStandin, KeepsServicesDnsAndSearchDomains) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string& resolv) {
    put(resolv, "# from DHCP\nnameserver 192.0.2.53\nsearch lan.example\noptions edns0\n");

    Result r = tool("networksetup", {"-listallnetworkservices"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "An asterisk (*) denotes that a network service is disabled.\nEthernet\nWi-Fi\n");
    r = tool("networksetup", {"-getdnsservers", "Wi-Fi"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "There aren't any DNS Servers set on Wi-Fi.\n");
    r = tool("networksetup", {"-getsearchdomains", "Wi-Fi"});
    EXPECT_EQ(r.out, "There aren't any Search Domains set on Wi-Fi.\n");

    r = tool("networksetup", {"-setdnsservers", "Ethernet", "10.64.0.1", "2001:db8::53"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = tool("networksetup", {"-getdnsservers", "Ethernet"});
    EXPECT_EQ(r.out, "10.64.0.1\n2001:db8::53\n");
    EXPECT_EQ(tool("networksetup", {"-getdnsservers", "Wi-Fi"}).out,
              "There aren't any DNS Servers set on Wi-Fi.\n");
    // The first enabled service's servers take effect; the rest of the file stays.
    EXPECT_EQ(read_text(resolv),
              "nameserver 10.64.0.1\nnameserver 2001:db8::53\n# from DHCP\nsearch lan.example\n"
              "options edns0\n");

    r = tool("networksetup", {"-setsearchdomains", "Ethernet", "corp.example", "vpn.example"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tool("networksetup", {"-getsearchdomains", "Ethernet"}).out,
              "corp.example\nvpn.example\n");
    EXPECT_EQ(read_text(resolv),
              "nameserver 10.64.0.1\nnameserver 2001:db8::53\nsearch corp.example vpn.example\n"
              "# from DHCP\noptions edns0\n");

    // Back to "Empty": the original file returns.
    EXPECT_EQ(tool("networksetup", {"-setdnsservers", "Ethernet", "Empty"}).status, 0);
    EXPECT_EQ(tool("networksetup", {"-setsearchdomains", "Ethernet", "Empty"}).status, 0);
    EXPECT_EQ(tool("networksetup", {"-getdnsservers", "Ethernet"}).out,
              "There aren't any DNS Servers set on Ethernet.\n");
    EXPECT_EQ(read_text(resolv),
              "# from DHCP\nnameserver 192.0.2.53\nsearch lan.example\noptions edns0\n");
  });
}

TEST(NetworksetupStandin, ServicesFromTheStateFileAndRefusedValues) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string& resolv) {
    put(resolv, "nameserver 192.0.2.53\n");
    std::filesystem::create_directories("/run/korvo-standins/networksetup");
    std::filesystem::permissions("/run/korvo-standins/networksetup",
                                 std::filesystem::perms::owner_all);
    put("/run/korvo-standins/networksetup/services",
        "Bluetooth PAN\tdisabled\t\t\nUSB 10/100 LAN\tenabled\t198.51.100.1\t\nWi-Fi\tenabled\t\t\n");

    Result r = tool("networksetup", {"-listallnetworkservices"});
    EXPECT_EQ(r.out,
              "An asterisk (*) denotes that a network service is disabled.\n*Bluetooth PAN\n"
              "USB 10/100 LAN\nWi-Fi\n");
    EXPECT_EQ(tool("networksetup", {"-getdnsservers", "USB 10/100 LAN"}).out, "198.51.100.1\n");

    // Changing a later service rewrites resolv.conf from the first enabled one.
    EXPECT_EQ(tool("networksetup", {"-setdnsservers", "Wi-Fi", "10.64.0.1"}).status, 0);
    EXPECT_EQ(read_text(resolv), "nameserver 198.51.100.1\n");

    struct Case {
      std::vector<std::string> args;
      int status;
      std::string err;
    };
    const Case cases[] = {
        {{"-getdnsservers", "Token Ring"}, 4, "Token Ring is not a recognized network service.\n"},
        {{"-setdnsservers", "Token Ring", "Empty"}, 4,
         "Token Ring is not a recognized network service.\n"},
        {{"-setdnsservers", "Wi-Fi", "10.64.0.256"}, 1, "10.64.0.256 is not a valid IP address.\n"},
        {{"-setdnsservers", "Wi-Fi", "10.64.0.1", "nameserver"}, 1,
         "nameserver is not a valid IP address.\n"},
        {{"-setsearchdomains", "Wi-Fi", "ok.example", "bad.example\nnameserver 203.0.113.66"}, 1,
         "bad.example\nnameserver 203.0.113.66 is not a valid domain name.\n"},
        {{"-setdnsservers", "Wi-Fi"}, 4, "** Error: The parameters were not valid.\n"},
        {{"-getdnsservers"}, 4, "** Error: The parameters were not valid.\n"},
        {{"-setv6off", "Wi-Fi"}, 4, "** Error: The parameters were not valid.\n"},
    };
    for (const Case& c : cases) {
      const Result r2 = tool("networksetup", c.args);
      EXPECT_EQ(r2.status, c.status) << c.args[0];
      EXPECT_EQ(r2.err, c.err) << c.args[0];
    }
    // Refused values change nothing.
    EXPECT_EQ(tool("networksetup", {"-getdnsservers", "Wi-Fi"}).out, "10.64.0.1\n");
    EXPECT_EQ(tool("networksetup", {"-getsearchdomains", "Wi-Fi"}).out,
              "There aren't any Search Domains set on Wi-Fi.\n");
    EXPECT_EQ(read_text(resolv), "nameserver 198.51.100.1\n");
  });
}

TEST(StandinFrame, JournalAndScriptedAnswers) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string&) {
    // The state folder is created private on first use.
    EXPECT_EQ(tool("security", {"default-keychain", "-s", "/Library/Keychains/System.keychain"}).status, 0);
    const auto status = std::filesystem::status("/run/korvo-standins/security");
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    put("/run/korvo-standins/security/fail",
        "# scripted answers\n"
        "default-keychain -s /Library/Keychains/System.keychain\t1\tsecurity: SecKeychainSetDefault: "
        "A default keychain could not be found.\\n\n");
    Result r = tool("security", {"default-keychain", "-s", "/Library/Keychains/System.keychain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "security: SecKeychainSetDefault: A default keychain could not be found.\n");
    r = tool("security", {"list-keychains"});
    EXPECT_EQ(r.status, 2);

    // Prefix patterns, the N-th matching run, and a scripted standard output.
    std::filesystem::create_directories("/run/korvo-standins/networksetup");
    std::filesystem::permissions("/run/korvo-standins/networksetup",
                                 std::filesystem::perms::owner_all);
    put("/run/korvo-standins/networksetup/fail",
        "@2 -setsearchdomains Wi-Fi*\t1\tfailed twice\\n\n"
        "-getdnsservers Ethernet\t0\t\t198.51.100.9\\n\n");
    EXPECT_EQ(tool("networksetup", {"-setsearchdomains", "Wi-Fi", "a.example"}).status, 0);
    r = tool("networksetup", {"-setsearchdomains", "Wi-Fi", "Empty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "failed twice\n");
    EXPECT_EQ(tool("networksetup", {"-setsearchdomains", "Wi-Fi", "Empty"}).status, 0);
    r = tool("networksetup", {"-getdnsservers", "Ethernet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "198.51.100.9\n");
    // A scripted answer does nothing else: the second set never happened.
    EXPECT_EQ(tool("networksetup", {"-getsearchdomains", "Wi-Fi"}).out,
              "There aren't any Search Domains set on Wi-Fi.\n");

    EXPECT_EQ(read_text("/run/korvo-standins/networksetup/journal"),
              "-setsearchdomains Wi-Fi a.example\n-setsearchdomains Wi-Fi Empty\n"
              "-setsearchdomains Wi-Fi Empty\n-getdnsservers Ethernet\n-getsearchdomains Wi-Fi\n");
    EXPECT_EQ(read_text("/run/korvo-standins/security/journal"),
              "default-keychain -s /Library/Keychains/System.keychain\n"
              "default-keychain -s /Library/Keychains/System.keychain\nlist-keychains\n");
  });
}

TEST(StandinFrame, RefusesAStateFolderOthersCanWrite) {
  KORVO_SKIP_UNLESS_NAMESPACES();
  korvo::test::in_private_namespaces([](const std::string&) {
    std::filesystem::create_directories("/run/korvo-standins/route");
    std::filesystem::permissions("/run/korvo-standins/route", std::filesystem::perms::all);
    const Result r = tool("route", {"add", "-host", "198.51.100.7", "192.0.2.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "route: state folder: /run/korvo-standins/route: writable by group or others\n");
  });
}

}  // namespace
}  // namespace korvo::platform
