#include "resolv_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "common/fd_io.h"
#include "common/text.h"
#include "standin.h"

namespace korvo::standin {

std::string render_resolv_conf(const std::string& original, const NetworkService* primary) {
  if (primary == nullptr || (primary->dns_servers.empty() && primary->search_domains.empty()))
    return original;
  std::string out;
  for (const auto& server : primary->dns_servers) out += "nameserver " + server + "\n";
  if (!primary->search_domains.empty()) {
    out += "search";
    for (const auto& d : primary->search_domains) out += " " + d;
    out += "\n";
  }
  std::istringstream in(original);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (!primary->dns_servers.empty() && keyword == "nameserver") continue;
    if (!primary->search_domains.empty() && (keyword == "search" || keyword == "domain")) continue;
    out += line + "\n";
  }
  return out;
}

std::expected<void, std::string> update_resolv_conf(const std::filesystem::path& state_dir,
                                                    const std::vector<NetworkService>& services) {
  const std::filesystem::path saved = state_dir / "resolv.conf.orig";
  auto original = read_file(saved);
  if (!original) return std::unexpected(original.error());
  if (!*original) {
    // First change: keep the file as the system had it.
    auto current = read_file(kResolvConf);
    if (!current) return std::unexpected(current.error());
    std::string text = current->value_or("");
    if (auto kept = write_file_atomically(saved, text); !kept) return kept;
    *original = std::move(text);
  }
  const NetworkService* primary = nullptr;
  for (const auto& s : services)
    if (s.enabled) {
      primary = &s;
      break;
    }
  const std::string text = render_resolv_conf(**original, primary);

  // Written in place: in a test the file is a bind mount, which a rename cannot replace.
  const int fd = ::open(kResolvConf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(kResolvConf) + ": " + os_error_text(errno));
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return std::unexpected(std::string(kResolvConf) + ": " + os_error_text(written.error()));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(kResolvConf) + ": " + os_error_text(errno));
  return {};
}

}  // namespace korvo::standin
