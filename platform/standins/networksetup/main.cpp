// networksetup stand-in: network services with their DNS servers and search domains, kept in
// the state folder, the first enabled service's settings carried into /etc/resolv.conf.
//   networksetup -listallnetworkservices
//   networksetup -getdnsservers SERVICE        | -setdnsservers SERVICE ADDR... | Empty
//   networksetup -getsearchdomains SERVICE     | -setsearchdomains SERVICE DOMAIN... | Empty
// Failures go to standard error with a non-zero status.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ip.h"
#include "resolv_conf.h"
#include "services.h"
#include "standin.h"

namespace korvo::standin {
namespace {

constexpr int kInvalidParameters = 4;

int invalid_parameters() {
  std::fprintf(stderr, "** Error: The parameters were not valid.\n");
  return kInvalidParameters;
}

bool valid_domain(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  return std::all_of(d.begin(), d.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

int list(const std::vector<NetworkService>& services) {
  std::printf("An asterisk (*) denotes that a network service is disabled.\n");
  for (const auto& s : services) std::printf("%s%s\n", s.enabled ? "" : "*", s.name.c_str());
  return 0;
}

int networksetup(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  if (args.empty()) return invalid_parameters();
  auto loaded = load_services(dir);
  if (!loaded) {
    std::fprintf(stderr, "networksetup: %s\n", loaded.error().c_str());
    return 1;
  }
  std::vector<NetworkService>& services = *loaded;
  const std::string& option = args[0];
  if (option == "-listallnetworkservices") {
    if (args.size() != 1) return invalid_parameters();
    return list(services);
  }

  const bool dns = option == "-getdnsservers" || option == "-setdnsservers";
  const bool search = option == "-getsearchdomains" || option == "-setsearchdomains";
  if (!dns && !search) return invalid_parameters();
  const bool set = option.starts_with("-set");
  if (args.size() < 2 || (!set && args.size() != 2) || (set && args.size() < 3))
    return invalid_parameters();

  auto service = std::find_if(services.begin(), services.end(),
                              [&](const NetworkService& s) { return s.name == args[1]; });
  if (service == services.end()) {
    std::fprintf(stderr, "%s is not a recognized network service.\n", args[1].c_str());
    return kInvalidParameters;
  }
  std::vector<std::string>& values = dns ? service->dns_servers : service->search_domains;

  if (!set) {
    if (values.empty()) {
      std::printf("There aren't any %s set on %s.\n", dns ? "DNS Servers" : "Search Domains",
                  service->name.c_str());
    } else {
      for (const auto& v : values) std::printf("%s\n", v.c_str());
    }
    return 0;
  }

  std::vector<std::string> given(args.begin() + 2, args.end());
  if (given.size() == 1 && given[0] == "Empty") given.clear();
  for (const auto& v : given) {
    if (dns && !IpAddress::parse(v)) {
      std::fprintf(stderr, "%s is not a valid IP address.\n", v.c_str());
      return 1;
    }
    if (search && !valid_domain(v)) {
      std::fprintf(stderr, "%s is not a valid domain name.\n", v.c_str());
      return 1;
    }
  }
  values = std::move(given);
  if (auto saved = save_services(dir, services); !saved) {
    std::fprintf(stderr, "networksetup: %s\n", saved.error().c_str());
    return 1;
  }
  if (auto applied = update_resolv_conf(dir, services); !applied) {
    std::fprintf(stderr, "networksetup: %s\n", applied.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace korvo::standin

int main(int argc, char** argv) {
  return korvo::standin::run("networksetup", argc, argv, korvo::standin::networksetup);
}
