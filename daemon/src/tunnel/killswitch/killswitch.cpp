#include "tunnel/killswitch/killswitch.h"

#include <future>
#include <system_error>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "killswitch/config_builder.h"
#include "korvo/provider_settings.h"
#include "logging/log.h"

namespace korvo::daemon {

namespace {

logging::Logger& log() {
  static const auto logger = logging::logger("korvovpn_service::tunnel::killswitch");
  return *logger;
}

// Platform instances that must never be released, parked for the rest of the process: still
// reachable, never destroyed.
void keep_until_exit(std::unique_ptr<PlatformKillSwitch> instance) {
  static auto* const mutex = new std::mutex;
  static auto* const kept = new std::vector<std::unique_ptr<PlatformKillSwitch>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(instance));
}

// A tunnel address enters the rules as that one host, whatever prefix the configuration gave
// it, so that a broad prefix cannot open a whole network. Texts that do not parse stay as they
// are (the library drops them).
std::string host_entry(const std::string& text) {
  if (auto net = IpNetwork::parse(text)) {
    return net->address.to_string() + "/" + std::to_string(net->address.bit_length());
  }
  if (auto addr = IpAddress::parse(text)) {
    return addr->to_string() + "/" + std::to_string(addr->bit_length());
  }
  return text;
}

// Runs `work` on a thread of its own and waits for it; a thread that cannot be started or that
// throws is reported as a join failure.
template <typename T, typename F>
std::expected<T, std::string> run_blocking(F&& work) {
  try {
    auto future = std::async(std::launch::async, std::forward<F>(work));
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to spawn blocking task: ") + e.what());
  }
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoted(v[i]);
  }
  return out + "]";
}

killswitch::Config build_killswitch_config(const KillSwitchParams& p,
                                           const std::optional<std::string>& tunnel_interface,
                                           const char* op) {
  const bool logged = op != nullptr;
  const std::string prefix = logged ? op : "";
  const bool timing = prefix == "enable";
  auto builder = killswitch::ConfigBuilder()
                     .add_dns_server(settings::kProviderResolverV4)
                     .add_dns_server(settings::kProviderResolverV6)
                     .allow_dhcp();
  if (logged) {
    log().debug("{}: {}Base config created (allow_lan={} - waiting for library support)", prefix,
                timing ? "[TIMING] " : "", p.allow_lan);
  }
  if (p.tunnel_ipv4) {
    if (logged) log().debug("{}: adding tunnel IPv4: {}", prefix, *p.tunnel_ipv4);
    builder = std::move(builder).allow_on_tunnel(host_entry(*p.tunnel_ipv4));
  }
  if (p.tunnel_ipv6) {
    if (logged) log().debug("{}: adding tunnel IPv6: {}", prefix, *p.tunnel_ipv6);
    builder = std::move(builder).allow_on_tunnel(host_entry(*p.tunnel_ipv6));
  }
  if (p.endpoint) {
    const std::string endpoint = p.endpoint->find(':') != std::string::npos
                                     ? *p.endpoint
                                     : *p.endpoint + ":" + std::to_string(p.port);
    if (logged) log().debug("{}: allowing UDP VPN endpoint: {}", prefix, endpoint);
    builder = std::move(builder).allow_udp_endpoint(endpoint);
  }
  if (timing) log().debug("enable: [TIMING] VPN-specific rules added");
  if (logged) {
    if (p.dns_servers.empty()) {
      log().info("{}: No DNS servers provided", prefix);
    } else {
      log().info("{}: adding {} DNS servers: {}", prefix, p.dns_servers.size(),
                 debug_list(p.dns_servers));
    }
  }
  // The tunnel's DNS servers are asked through the tunnel; only the provider's resolvers above
  // are reachable outside it.
  for (const auto& dns : p.dns_servers) builder = std::move(builder).allow_on_tunnel(dns);
  if (tunnel_interface) builder = std::move(builder).tunnel_interface(*tunnel_interface);
  if (timing) {
    log().debug("enable: [TIMING] DNS servers added");
    log().debug("enable: [TIMING] About to call config_builder.build()");
  }
  auto config = std::move(builder).build();
  if (timing) log().debug("enable: [TIMING] Config built successfully");
  return config;
}

KillSwitch::KillSwitch(PlatformKillSwitchFactory factory, std::string anchor_name)
    : factory_(std::move(factory)), anchor_name_(std::move(anchor_name)) {}

KillSwitch::~KillSwitch() {
  // Releasing the platform instance would switch pf off; a daemon that ends keeps blocking.
  if (inner_) keep_until_exit(std::move(inner_));
}

std::expected<void, std::string> KillSwitch::enable(const KillSwitchParams& p) {
  log().info(
      "Enabling kill switch - tunnel_ip: {}, tunnel_ipv6: {}, endpoint: {}:{}, dns_servers: {}, "
      "allow_lan: {}",
      debug_optional(p.tunnel_ipv4), debug_optional(p.tunnel_ipv6), debug_optional(p.endpoint),
      p.port, debug_list(p.dns_servers), p.allow_lan);
  if (!p.tunnel_ipv4 && !p.endpoint) {
    log().warn("No VPN configuration provided - enabling in BLOCK-ALL mode");
  }
  log().debug("enable: [TIMING] Starting - about to acquire lock");
  log().trace("enable: acquiring lock on inner kill switch");
  std::lock_guard lock(inner_mutex_);
  log().debug("enable: [TIMING] Lock acquired successfully");
  log().debug("enable: [TIMING] Building kill switch configuration with allow_lan={}", p.allow_lan);
  auto config = build_killswitch_config(p, tunnel_interface_, "enable");

  if (inner_) {
    log().error("enable() called but kill switch already exists - this should never happen");
    return std::unexpected(
        "Kill switch is already enabled. This is a bug - enable() should not be called twice.");
  }
  log().debug("enable: [TIMING] About to create and enable KillSwitch with anchor: {}", anchor_name_);

  auto task = [this, config = std::move(config), anchor = anchor_name_]() mutable
      -> std::expected<std::unique_ptr<PlatformKillSwitch>, std::string> {
    log().debug("enable: [TIMING] Inside spawn_blocking - starting");
    log().debug("enable: [TIMING] Building KillSwitch");
    auto built = factory_(std::move(config), anchor);
    if (!built) {
      std::string text = "Failed to build kill switch: " + built.error();
      log().warn("{}", text);
      return std::unexpected(std::move(text));
    }
    log().debug("enable: [TIMING] KillSwitch built, about to call ks.enable()");
    if (auto enabled = (*built)->enable(); !enabled) {
      std::string text = "Failed to enable kill switch: " + enabled.error();
      log().warn("{}", text);
      built->reset();  // its release flushes the anchor and switches pf off
      return std::unexpected(std::move(text));
    }
    log().debug("enable: [TIMING] ks.enable() completed - PF firewall activated");
    return std::move(*built);
  };
  auto joined = run_blocking<std::expected<std::unique_ptr<PlatformKillSwitch>, std::string>>(
      std::move(task));
  if (!joined) {
    log().warn("{}", joined.error());
    return std::unexpected(joined.error());
  }
  if (!*joined) return std::unexpected(joined->error());
  log().debug("enable: [TIMING] spawn_blocking completed, storing kill switch instance");
  log().trace("enable: storing kill switch instance");
  inner_ = std::move(**joined);
  params_ = p;
  log().info("Kill switch enabled successfully");
  log().trace("enable: releasing lock");
  return {};
}

std::expected<void, std::string> KillSwitch::update_rules(const KillSwitchParams& p) {
  log().info("Updating kill switch rules due to configuration change");
  std::lock_guard lock(inner_mutex_);
  if (!inner_) {
    log().warn("update_rules() called but kill switch is not enabled");
    return std::unexpected("Cannot update rules: kill switch is not enabled");
  }
  log().debug("update_rules: checking if PF is enabled");
  auto status = inner_->pf_status();
  if (!status) return std::unexpected("Failed to check PF status: " + status.error());
  if (!*status) {
    log().warn("Cannot reload kill switch rules: PF is not enabled");
    return std::unexpected("Cannot reload kill switch rules: PF is not enabled");
  }
  log().debug("update_rules: building kill switch configuration with allow_lan={}", p.allow_lan);
  auto config = build_killswitch_config(p, tunnel_interface_, "update_rules");
  params_ = p;
  log().debug("update_rules: calling reload_rules() to update kill switch configuration");
  if (auto reloaded = inner_->reload_rules(config); !reloaded) {
    std::string text = "Failed to reload kill switch rules: " + reloaded.error();
    log().warn("{}", text);
    return std::unexpected(std::move(text));
  }
  log().info("Kill switch rules updated successfully");
  return {};
}

std::expected<void, std::string> KillSwitch::disable() {
  log().info("Disabling kill switch");
  log().trace("disable: acquiring lock on inner kill switch");
  std::lock_guard lock(inner_mutex_);
  log().trace("disable: lock acquired");
  std::unique_ptr<PlatformKillSwitch> instance = std::move(inner_);
  params_.reset();
  if (!instance) {
    log().debug("Kill switch was not enabled, nothing to disable");
    log().trace("disable: releasing lock");
    return {};
  }
  log().debug("disable: kill switch instance exists, calling disable()");
  auto joined = run_blocking<std::expected<void, std::string>>(
      [instance = std::move(instance)]() mutable -> std::expected<void, std::string> {
        auto result = instance->disable();
        instance.reset();  // the release runs the disable sequence once more, result ignored
        return result;
      });
  if (!joined) {
    log().warn("{}", joined.error());
    return std::unexpected(joined.error());
  }
  if (!*joined) {
    std::string text = "Failed to disable kill switch: " + joined->error();
    log().warn("{}", text);
    return std::unexpected(std::move(text));
  }
  log().trace("disable: kill switch disabled, inner already set to None");
  log().info("Kill switch disabled successfully");
  log().trace("disable: releasing lock");
  return {};
}

bool KillSwitch::is_enabled() {
  std::lock_guard lock(inner_mutex_);
  if (!inner_) return false;
  auto status = inner_->pf_status();
  if (!status) {
    log().warn("Failed to check kill switch status: {}", status.error());
    return false;
  }
  return *status;
}

bool KillSwitch::holds_instance() {
  std::lock_guard lock(inner_mutex_);
  return inner_ != nullptr;
}

std::expected<void, std::string> KillSwitch::set_tunnel_interface(std::optional<std::string> name) {
  std::lock_guard lock(inner_mutex_);
  if (tunnel_interface_ == name) return {};
  tunnel_interface_ = std::move(name);
  if (!inner_ || !params_) return {};
  // As update_rules, without its lines: pf switched off elsewhere is the monitor's to repair.
  auto status = inner_->pf_status();
  if (!status) {
    std::string text = "Failed to check PF status: " + status.error();
    log().warn("{}", text);
    return std::unexpected(std::move(text));
  }
  if (!*status) {
    log().warn("Cannot reload kill switch rules: PF is not enabled");
    return std::unexpected("Cannot reload kill switch rules: PF is not enabled");
  }
  if (auto reloaded = inner_->reload_rules(build_killswitch_config(*params_, tunnel_interface_, nullptr));
      !reloaded) {
    std::string text = "Failed to reload kill switch rules: " + reloaded.error();
    log().warn("{}", text);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::optional<std::string> KillSwitch::tunnel_interface() {
  std::lock_guard lock(inner_mutex_);
  return tunnel_interface_;
}

}  // namespace korvo::daemon
