#include "services.h"

#include <sstream>

#include "standin.h"

namespace korvo::standin {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

}  // namespace

std::expected<std::vector<NetworkService>, std::string> load_services(
    const std::filesystem::path& state_dir) {
  auto text = read_file(state_dir / "services");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<NetworkService>{{"Ethernet", true, {}, {}}, {"Wi-Fi", true, {}, {}}};
  std::vector<NetworkService> services;
  std::istringstream in(**text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
      const auto tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields[0].empty()) continue;
    NetworkService s;
    s.name = fields[0];
    s.enabled = fields.size() < 2 || fields[1] != "disabled";
    if (fields.size() > 2) s.dns_servers = split(fields[2], ' ');
    if (fields.size() > 3) s.search_domains = split(fields[3], ' ');
    services.push_back(std::move(s));
  }
  return services;
}

std::expected<void, std::string> save_services(const std::filesystem::path& state_dir,
                                               const std::vector<NetworkService>& services) {
  std::string text;
  for (const auto& s : services)
    text += s.name + '\t' + (s.enabled ? "enabled" : "disabled") + '\t' + join(s.dns_servers) +
            '\t' + join(s.search_domains) + '\n';
  return write_file_atomically(state_dir / "services", text);
}

}  // namespace korvo::standin
