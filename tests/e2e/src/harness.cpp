#include "e2e/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace korvo::e2e {
namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  dirs += ":/usr/sbin:/sbin";  // root's tools even when PATH lacks them
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
  }
  return std::nullopt;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string harness_path() { return KORVO_E2E_HARNESS; }
std::string dns_responder_path() { return KORVO_E2E_DNS_RESPONDER; }

std::optional<std::string> skip_reason() {
  if (::geteuid() != 0) return "needs root: creates network and mount namespaces";
  for (const char* tool : {"ip", "nsenter", "unshare", "wireguard-go", "wg"}) {
    if (!find_in_path(tool)) return std::string(tool) + " is not installed";
  }
  auto r = run({*find_in_path("ip"), "netns", "list"}, 10s);
  if (!r.ok()) return "'ip netns' is unavailable: " + r.err;
  if (!executable(harness_path())) return "harness not found at " + harness_path();
  return std::nullopt;
}

std::string unique_id() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                      (static_cast<uint64_t>(::getpid()) << 16) ^ counter++);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = "e";  // never all digits, easy to spot in `ip netns`
  for (int i = 0; i < 7; ++i) id += kAlphabet[gen() % 36];
  return id;
}

std::expected<HarnessEnv, std::string> parse_env(const std::string& text) {
  HarnessEnv env;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return std::unexpected("bad env line: " + line);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    env.all[line.substr(0, eq)] = value;
  }
  const auto& a = env.all;
  env.id = get(a, "KORVO_E2E_ID");
  if (env.id.empty()) return std::unexpected("env lacks KORVO_E2E_ID");
  env.run_dir = get(a, "RUN_DIR");
  env.client_ns = get(a, "CLIENT_NS");
  env.server_ns = get(a, "SERVER_NS");
  env.mnt_ns_file = get(a, "MNT_NS_FILE");
  env.client_veth = get(a, "CLIENT_VETH");
  env.server_veth = get(a, "SERVER_VETH");
  env.client_v4 = get(a, "CLIENT_V4");
  env.client_v6 = get(a, "CLIENT_V6");
  env.gateway_v4 = get(a, "GATEWAY_V4");
  env.gateway_v6 = get(a, "GATEWAY_V6");
  env.internet_v4 = get(a, "INTERNET_V4");
  env.internet_v6 = get(a, "INTERNET_V6");
  env.dns_v4 = get(a, "DNS_V4");
  env.dns_v6 = get(a, "DNS_V6");
  env.endpoint_dns_v4 = get(a, "ENDPOINT_DNS_V4");
  env.api_v4 = get(a, "API_V4");
  env.dns_log_path = get(a, "DNS_LOG");
  env.dns_script_path = get(a, "DNS_SCRIPT");
  env.resolv_conf_path = get(a, "RESOLV_CONF");
  env.server_wg_if = get(a, "SERVER_WG_IF");
  env.server_wg_pubkey = get(a, "SERVER_WG_PUBKEY");
  env.server_wg_endpoint = get(a, "SERVER_WG_ENDPOINT");
  env.server_wg_endpoint_v6 = get(a, "SERVER_WG_ENDPOINT_V6");
  if (auto port = get(a, "SERVER_WG_PORT"); !port.empty())
    env.server_wg_port = static_cast<uint16_t>(std::stoul(port));
  env.client_wg_privkey = get(a, "CLIENT_WG_PRIVKEY");
  env.client_wg_pubkey = get(a, "CLIENT_WG_PUBKEY");
  env.client_wg_keyfile = get(a, "CLIENT_WG_KEYFILE");
  env.client_wg_if = get(a, "CLIENT_WG_IF_SUGGESTED");
  env.client_tun_v4 = get(a, "CLIENT_TUN_V4");
  env.client_tun_v6 = get(a, "CLIENT_TUN_V6");
  env.server_tun_v4 = get(a, "SERVER_TUN_V4");
  env.server_tun_v6 = get(a, "SERVER_TUN_V6");
  return env;
}

std::expected<Harness, std::string> Harness::up(const HarnessOptions& options) {
  // Instances whose test process died without its destructor go first.
  run({harness_path(), "reap"}, 60s);

  std::vector<std::string> argv = {harness_path(), "up",
                                   options.id.empty() ? unique_id() : options.id,
                                   "--owner-pid", std::to_string(::getpid())};
  if (!options.wireguard) argv.push_back("--no-wg");
  if (options.wg_port != 51820) {
    argv.push_back("--wg-port");
    argv.push_back(std::to_string(options.wg_port));
  }
  if (!options.client_pubkey.empty()) {
    argv.push_back("--client-pubkey");
    argv.push_back(options.client_pubkey);
  }
  if (!options.server_allowed_ips.empty()) {
    argv.push_back("--server-allowed-ips");
    argv.push_back(options.server_allowed_ips);
  }
  auto r = run(argv, 60s);
  if (!r.ok()) return std::unexpected("harness up failed: " + r.describe());
  auto env = parse_env(r.out);
  if (!env) return std::unexpected(env.error());
  Harness h(std::move(*env));
  if (options.dns_script) {
    if (auto d = h.dns_script(*options.dns_script); !d) return std::unexpected(d.error());
  }
  return h;
}

Harness::Harness(Harness&& other) noexcept
    : HarnessEnv(std::move(other)), active_(std::exchange(other.active_, false)) {}

Harness::~Harness() {
  // A failed teardown must not pass unnoticed: the next instance may trip over the remains.
  if (auto d = down(); !d) std::fprintf(stderr, "e2e: %s\n", d.error().c_str());
}

std::expected<void, std::string> Harness::down() {
  if (!active_) return {};
  auto r = run({harness_path(), "down", id}, 120s);
  if (!r.ok()) return std::unexpected("harness down failed: " + r.describe());
  active_ = false;
  return {};
}

RunResult Harness::client(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = {harness_path(), "client", id, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

RunResult Harness::server(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = {harness_path(), "server", id, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

std::expected<Process, std::string> Harness::spawn(const char* side,
                                                   const std::vector<std::string>& argv) const {
  static std::atomic<unsigned> counter{0};
  const std::string base =
      run_dir + "/" + side + "-" + std::to_string(counter++) + "-" +
      (argv.empty() ? std::string("none") : argv[0].substr(argv[0].rfind('/') + 1));
  std::vector<std::string> full = {harness_path(), side, id, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return Process::spawn(full, base + ".out", base + ".err");
}

std::expected<Process, std::string> Harness::client_spawn(
    const std::vector<std::string>& argv) const {
  return spawn("client", argv);
}

std::expected<Process, std::string> Harness::server_spawn(
    const std::vector<std::string>& argv) const {
  return spawn("server", argv);
}

std::expected<void, std::string> Harness::dns_start() const {
  auto r = run({harness_path(), "dns", id, "start"}, 30s);
  if (!r.ok()) return std::unexpected("harness dns start failed: " + r.describe());
  return {};
}

std::expected<void, std::string> Harness::dns_stop() const {
  auto r = run({harness_path(), "dns", id, "stop"}, 30s);
  if (!r.ok()) return std::unexpected("harness dns stop failed: " + r.describe());
  return {};
}

std::expected<void, std::string> Harness::dns_script(const std::string& text) const {
  const std::string path = run_dir + "/dns.script.in";
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) return std::unexpected("cannot write " + path);
  }
  auto r = run({harness_path(), "dns", id, "script", path}, 30s);
  if (!r.ok()) return std::unexpected("harness dns script failed: " + r.describe());
  return dns_start();
}

std::string Harness::dns_log() const {
  std::ifstream in(dns_log_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Harness::clear_dns_log() const { std::ofstream(dns_log_path, std::ios::trunc); }

}  // namespace korvo::e2e
