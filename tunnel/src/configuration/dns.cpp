#include "tunnel/dns.h"

#include <fmt/format.h>

#include "util/lines.h"

#include "common/text.h"
#include "util/error_make.h"

namespace korvo::tunnel {

DnsManager::DnsManager(std::shared_ptr<ProcessRunner> runner, std::string networksetup,
                       std::shared_ptr<OutputSink> output)
    : runner_(std::move(runner)), networksetup_(std::move(networksetup)), output_(std::move(output)) {}

DnsManager::~DnsManager() {
  if (!applied_ || saved_settings_.empty()) return;
  output_->err("Warning: DnsManager dropped without cleanup - restoring DNS settings...");
  if (auto r = restore(); !r) {
    output_->err(fmt::format("Error: Failed to restore DNS settings on drop: {}", display(r.error())));
  }
  saved_settings_.clear();
}

std::expected<std::vector<std::string>, KorvoError> DnsManager::list_services() const {
  static const std::string command = "networksetup -listallnetworkservices";
  auto run = runner_->run(networksetup_, {"-listallnetworkservices"});
  if (!run) return std::unexpected(make::command_failed(command, run.error().message()));
  if (!run->success()) return std::unexpected(make::command_failed(command, run->stderr_text()));

  std::string text = run->stdout_text();
  std::vector<std::string> services;
  auto lines = detail::split_lines(text);
  // The first line is the tool's notice about disabled services, whatever it says.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i].front() == '*') continue;  // disabled service
    auto name = detail::trim_unicode(lines[i]);
    if (!name.empty()) services.emplace_back(name);
  }
  return services;
}

std::expected<std::vector<std::string>, KorvoError> DnsManager::read_values(
    const char* option, const std::string& service, const char* none_marker) const {
  auto run = runner_->run(networksetup_, {option, service});
  if (!run) {
    return std::unexpected(make::command_failed(fmt::format("networksetup {} {}", option, service),
                                                      run.error().message()));
  }
  std::vector<std::string> values;
  // A service the tool cannot read counts as having nothing set.
  if (!run->success()) return values;
  std::string text = run->stdout_text();
  if (text.find(none_marker) != std::string::npos) return values;
  for (auto line : detail::split_lines(text)) {
    auto value = detail::trim_unicode(line);
    if (!value.empty()) values.emplace_back(value);
  }
  return values;
}

std::expected<void, KorvoError> DnsManager::set_values(const char* option, const std::string& service,
                                                       const std::vector<std::string>& values) const {
  std::vector<std::string> args{option, service};
  if (values.empty()) {
    args.emplace_back("Empty");
  } else {
    args.insert(args.end(), values.begin(), values.end());
  }
  auto run = runner_->run(networksetup_, args);
  std::string command = fmt::format("networksetup {} {}", option, service);
  if (!run) return std::unexpected(make::command_failed(command, run.error().message()));
  if (!run->success()) return std::unexpected(make::command_failed(command, run->stderr_text()));
  return {};
}

std::expected<void, KorvoError> DnsManager::set_dns_servers(const std::string& service,
                                                            const std::vector<std::string>& servers) const {
  return set_values("-setdnsservers", service, servers);
}

std::expected<void, KorvoError> DnsManager::set_search_domains(
    const std::string& service, const std::vector<std::string>& domains) const {
  return set_values("-setsearchdomains", service, domains);
}

void DnsManager::roll_back(const std::vector<std::string>& changed) const {
  // Best effort and silent: the caller reports the failure that caused the roll-back.
  for (const auto& service : changed) {
    auto it = saved_settings_.find(service);
    if (it == saved_settings_.end()) continue;
    (void)set_dns_servers(service, it->second.dns_servers);
    (void)set_search_domains(service, it->second.search_domains);
  }
}

std::expected<void, KorvoError> DnsManager::apply(const DnsConfig& config) {
  if (applied_) {
    return std::unexpected(
        make::generic("DNS configuration already applied. Call restore() or cleanup() first."));
  }
  auto services = list_services();
  if (!services) return std::unexpected(std::move(services.error()));

  for (const auto& service : *services) {
    auto servers = read_values("-getdnsservers", service, "There aren't any DNS Servers");
    if (!servers) return std::unexpected(std::move(servers.error()));
    auto domains = read_values("-getsearchdomains", service, "There aren't any Search Domains");
    if (!domains) return std::unexpected(std::move(domains.error()));
    saved_settings_[service] = ServiceDnsState{std::move(*servers), std::move(*domains)};
  }

  std::vector<std::string> changed;
  for (const auto& service : *services) {
    if (auto r = set_dns_servers(service, config.dns_servers); !r) {
      roll_back(changed);
      saved_settings_.clear();
      return r;
    }
    if (auto r = set_search_domains(service, config.search_domains); !r) {
      roll_back(changed);
      // Only this service's servers were changed; its search domains are untouched.
      if (auto it = saved_settings_.find(service); it != saved_settings_.end()) {
        (void)set_dns_servers(service, it->second.dns_servers);
      }
      saved_settings_.clear();
      return r;
    }
    changed.push_back(service);
  }

  applied_ = true;
  output_->out(fmt::format("DNS applied to {} network service(s)", services->size()));
  return {};
}

std::expected<void, KorvoError> DnsManager::restore() {
  if (!applied_) return {};
  if (saved_settings_.empty()) {
    applied_ = false;
    return {};
  }
  output_->out(fmt::format("Restoring original DNS settings for {} service(s)...", saved_settings_.size()));
  std::vector<std::string> notes;
  for (const auto& [service, saved] : saved_settings_) {
    if (auto r = set_dns_servers(service, saved.dns_servers); !r) {
      auto text = display(r.error());
      output_->err(fmt::format("Failed to restore DNS servers for '{}': {}", service, text));
      notes.push_back(fmt::format("DNS servers for '{}': {}", service, text));
    }
    if (auto r = set_search_domains(service, saved.search_domains); !r) {
      auto text = display(r.error());
      output_->err(fmt::format("Failed to restore search domains for '{}': {}", service, text));
      notes.push_back(fmt::format("Search domains for '{}': {}", service, text));
    }
  }
  applied_ = false;
  if (!notes.empty()) {
    return std::unexpected(
        make::generic("Failed to restore DNS for some services: " + join(notes, "; ")));
  }
  output_->out("DNS settings restored successfully");
  return {};
}

std::expected<void, KorvoError> DnsManager::cleanup() {
  auto result = restore();
  saved_settings_.clear();
  applied_ = false;
  return result;
}

}  // namespace korvo::tunnel
