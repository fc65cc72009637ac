// ifconfig stand-in: the macOS forms the tunnel library uses, carried out on this system.
//   ifconfig IF                               show the interface (exit 1 when it does not exist)
//   ifconfig IF up | down
//   ifconfig IF inet ADDR/PREFIX DEST alias   add an IPv4 address with its point-to-point peer
//   ifconfig IF inet ADDR -alias              remove an IPv4 address
//   ifconfig IF inet6 ADDR/PREFIX alias       add an IPv6 address
//   ifconfig IF inet6 ADDR -alias             remove an IPv6 address

#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interface_linux.h"
#include "standin.h"

namespace korvo::standin {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ifconfig interface [up | down]\n"
               "       ifconfig interface inet address/prefix dest_address alias\n"
               "       ifconfig interface inet6 address/prefix alias\n"
               "       ifconfig interface inet|inet6 address -alias\n");
  return 1;
}

int bad_value(const std::string& text) {
  std::fprintf(stderr, "ifconfig: %s: bad value\n", text.c_str());
  return 1;
}

// The kernel's errno in the words of the BSD ioctl that ifconfig would have issued.
int ioctl_failed(const char* request, int err) {
  const char* text = err == EADDRNOTAVAIL ? "Can't assign requested address" : std::strerror(err);
  std::fprintf(stderr, "ifconfig: ioctl (%s): %s\n", request, text);
  return 1;
}

std::string flag_names(unsigned flags) {
  static const std::pair<unsigned, const char*> names[] = {
      {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"},
      {IFF_NOARP, "NOARP"},     {IFF_PROMISC, "PROMISC"},     {IFF_MULTICAST, "MULTICAST"},
  };
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::string v4_mask(std::uint8_t prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", mask);
  return buf;
}

int show(const std::string& name, std::uint32_t index) {
  auto state = interface_state(index, name);
  if (!state) return ioctl_failed("SIOCGIFFLAGS", state.error());
  std::printf("%s: flags=%x<%s> mtu %d\n", name.c_str(), state->flags,
              flag_names(state->flags).c_str(), state->mtu);
  for (const InterfaceAddress& a : state->addresses) {
    if (a.local.is_v4()) {
      std::string line = "\tinet " + a.local.to_string();
      if (state->flags & IFF_POINTOPOINT) line += " --> " + a.peer.to_string();
      line += " netmask " + v4_mask(a.prefix);
      std::printf("%s\n", line.c_str());
    } else {
      std::printf("\tinet6 %s prefixlen %u\n", a.local.to_string().c_str(), a.prefix);
    }
  }
  return 0;
}

int add(std::uint32_t index, bool v6, const std::string& network_text,
        const std::string* dest_text) {
  auto network = IpNetwork::parse(network_text);
  if (!network || network->address.is_v6() != v6) return bad_value(network_text);
  IpAddress peer = network->address;
  if (dest_text != nullptr) {
    auto dest = IpAddress::parse(*dest_text);
    if (!dest || dest->is_v6() != v6) return bad_value(*dest_text);
    peer = *dest;
  }
  if (auto r = add_address(index, *network, peer); !r)
    return ioctl_failed(v6 ? "SIOCAIFADDR_IN6" : "SIOCAIFADDR", r.error());
  return 0;
}

int remove(std::uint32_t index, bool v6, const std::string& address_text) {
  auto address = IpAddress::parse(address_text);
  if (!address || address->is_v6() != v6) return bad_value(address_text);
  if (auto r = remove_address(index, *address); !r)
    return ioctl_failed(v6 ? "SIOCDIFADDR_IN6" : "SIOCDIFADDR", r.error());
  return 0;
}

int ifconfig(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0][0] == '-') return usage();
  const std::string& name = args[0];
  const std::uint32_t index =
      name.size() < IF_NAMESIZE ? ::if_nametoindex(name.c_str()) : 0;
  if (index == 0) {
    std::fprintf(stderr, "ifconfig: interface %s does not exist\n", name.c_str());
    return 1;
  }
  if (args.size() == 1) return show(name, index);
  if (args.size() == 2 && (args[1] == "up" || args[1] == "down")) {
    if (auto r = set_interface_up(name, args[1] == "up"); !r)
      return ioctl_failed("SIOCSIFFLAGS", r.error());
    return 0;
  }
  if (args[1] != "inet" && args[1] != "inet6") return usage();
  const bool v6 = args[1] == "inet6";
  if (args.size() == 4 && args[3] == "-alias") return remove(index, v6, args[2]);
  if (!v6 && args.size() == 5 && args[4] == "alias") return add(index, false, args[2], &args[3]);
  if (v6 && args.size() == 4 && args[3] == "alias") return add(index, true, args[2], nullptr);
  return usage();
}

}  // namespace
}  // namespace korvo::standin

int main(int argc, char** argv) {
  return korvo::standin::run("ifconfig", argc, argv,
                             [](const std::vector<std::string>& args, const auto&) {
                               return korvo::standin::ifconfig(args);
                             });
}
