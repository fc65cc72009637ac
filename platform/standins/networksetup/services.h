#pragma once
// The network services that networksetup knows, kept in the state folder's "services" file:
// one line per service, "<name>\t<enabled|disabled>\t<DNS servers>\t<search domains>", the
// values separated by single blanks. Without the file: "Ethernet" and "Wi-Fi", both enabled,
// neither with DNS servers or search domains.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace korvo::standin {

struct NetworkService {
  std::string name;
  bool enabled = true;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
};

std::expected<std::vector<NetworkService>, std::string> load_services(
    const std::filesystem::path& state_dir);
std::expected<void, std::string> save_services(const std::filesystem::path& state_dir,
                                               const std::vector<NetworkService>& services);

}  // namespace korvo::standin
