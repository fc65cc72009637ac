#pragma once
// Test doubles for the tunnel manager: a pf world behind the platform kill switch, tunnels
// whose start can be held, a scripted endpoint resolver and a keychain that can fail.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "tunnel/killswitch/killswitch.h"
#include "tunnel/persistence/config_persistence.h"
#include "tunnel/shared_tunnel.h"
#include "tunnel/tunnel_manager.h"

namespace korvo::daemon::testing {

inline constexpr const char* kServerKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kPrivateKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// A gate that blocks until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens `gate` once `ready()` holds, or at the latest when destroyed, so that a test whose
// expectation fails never hangs on it.
class OpenWhen {
 public:
  OpenWhen(std::shared_ptr<Gate> gate, std::function<bool()> ready)
      : thread_([this, gate = std::move(gate), ready = std::move(ready)] {
          while (!ready() && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          gate->open();
        }) {}
  ~OpenWhen() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// pf as the fake platform kill switches see it.
struct PfWorld {
  // pf switched on or off by someone else (lockdown-clear, another program).
  void set_pf_on(bool on) {
    std::lock_guard lock(m);
    pf_on = on;
  }
  bool is_pf_on() {
    std::lock_guard lock(m);
    return pf_on;
  }

  // Holds the next reload until the gate opens; `reload_held` tells that one waits.
  std::shared_ptr<Gate> hold_next_reload() {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(m);
    reload_gate = gate;
    return gate;
  }
  bool is_reload_held() {
    std::lock_guard lock(m);
    return reload_held;
  }
  std::optional<killswitch::Config> anchor() {
    std::lock_guard lock(m);
    return rules;
  }

  // Holds the next switch-off until the gate opens; `wait_disable_held` tells when one waits
  // (false when none did within `limit`).
  std::shared_ptr<Gate> hold_next_disable() {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(m);
    disable_gate = gate;
    return gate;
  }
  bool wait_disable_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return held.wait_for(lock, limit, [this] { return disable_held; });
  }

  std::mutex m;
  bool pf_on = false;
  std::optional<killswitch::Config> rules;  // the anchor's rules
  std::shared_ptr<Gate> reload_gate, disable_gate;
  bool reload_held = false, disable_held = false;
  std::condition_variable held;
  int builds = 0, enables = 0, reloads = 0, disables = 0, releases = 0, live = 0;
  bool fail_build = false, fail_enable = false, fail_reload = false, fail_disable = false,
       fail_status = false;
  std::vector<killswitch::Config> built_configs;
};

class FakePlatform final : public PlatformKillSwitch {
 public:
  FakePlatform(std::shared_ptr<PfWorld> w, killswitch::Config c) : w_(std::move(w)), config_(std::move(c)) {
    ++w_->live;
  }
  ~FakePlatform() override {
    std::lock_guard lock(w_->m);
    ++w_->releases;
    --w_->live;
    w_->rules.reset();
    w_->pf_on = false;
  }
  std::expected<void, std::string> enable() override {
    std::lock_guard lock(w_->m);
    if (w_->fail_enable) return std::unexpected("pfctl: enable refused");
    ++w_->enables;
    w_->pf_on = true;
    w_->rules = config_;
    return {};
  }
  std::expected<void, std::string> reload_rules(const killswitch::Config& c) override {
    std::shared_ptr<Gate> hold;
    {
      std::lock_guard lock(w_->m);
      hold = std::exchange(w_->reload_gate, nullptr);
      w_->reload_held = hold != nullptr;
    }
    if (hold) hold->wait();
    std::lock_guard lock(w_->m);
    w_->reload_held = false;
    if (w_->fail_reload) return std::unexpected("pfctl: syntax error");
    ++w_->reloads;
    w_->rules = c;
    return {};
  }
  std::expected<void, std::string> disable() override {
    std::shared_ptr<Gate> hold;
    {
      std::lock_guard lock(w_->m);
      hold = std::exchange(w_->disable_gate, nullptr);
      w_->disable_held = hold != nullptr;
      w_->held.notify_all();
    }
    if (hold) hold->wait();
    std::lock_guard lock(w_->m);
    w_->disable_held = false;
    ++w_->disables;
    if (w_->fail_disable) return std::unexpected("pfctl: disable refused");
    w_->rules.reset();
    w_->pf_on = false;
    return {};
  }
  std::expected<bool, std::string> pf_status() override {
    std::lock_guard lock(w_->m);
    if (w_->fail_status) return std::unexpected("pfctl: status unavailable");
    return w_->pf_on;
  }

 private:
  std::shared_ptr<PfWorld> w_;
  killswitch::Config config_;
};

inline PlatformKillSwitchFactory fake_platform_factory(std::shared_ptr<PfWorld> world) {
  return [world](killswitch::Config config, const std::string&)
             -> std::expected<std::unique_ptr<PlatformKillSwitch>, std::string> {
    {
      std::lock_guard lock(world->m);
      ++world->builds;
      world->built_configs.push_back(config);
      if (world->fail_build) return std::unexpected("rules file not written");
    }
    return std::make_unique<FakePlatform>(world, std::move(config));
  };
}

// A tunnel whose start can be held before and while it holds the tunnel's lock, and after it
// reported its interface; its start can fail before or after the interface exists.
class FakeTunnel final : public ManagedTunnel {
 public:
  explicit FakeTunnel(WireGuardConfig c) : config(std::move(c)) {}

  std::expected<void, KorvoError> start(const tunnel::InterfaceHook& on_interface) override {
    if (before_lock) before_lock->wait();
    std::lock_guard lock(m_);
    ++starts;
    if (in_lock) in_lock->wait();
    if (running) return std::unexpected(KorvoError::generic("Tunnel is already running"));
    if (fail_start) return std::unexpected(KorvoError::generic("utun creation failed"));
    if (on_interface) on_interface(interface_name);
    if (at_first_address) at_first_address();
    if (after_interface) after_interface->wait();
    if (fail_after_interface) {
      return std::unexpected(KorvoError::generic("Failed to configure routes: refused"));
    }
    running = true;
    return {};
  }
  std::expected<void, KorvoError> stop() override {
    std::lock_guard lock(m_);
    ++stops;
    running = false;
    return {};
  }

  WireGuardConfig config;
  std::string interface_name = "utun7";
  std::function<void()> at_first_address;  // where the real start adds its first address
  std::shared_ptr<Gate> before_lock, in_lock, after_interface;
  std::atomic<bool> running{false}, fail_start{false}, fail_after_interface{false};
  std::atomic<int> starts{0}, stops{0};

 private:
  std::mutex m_;
};

struct TunnelRecorder {
  std::mutex m;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  bool fail_next_start = false;
  std::string interface_name = "utun7";  // of every tunnel made from now on
  std::shared_ptr<Gate> before_lock, in_lock, after_interface;  // given to the next tunnel made

  std::shared_ptr<FakeTunnel> last() {
    std::lock_guard lock(m);
    return tunnels.empty() ? nullptr : tunnels.back();
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return tunnels.size();
  }
};

inline TunnelFactory fake_tunnel_factory(std::shared_ptr<TunnelRecorder> rec) {
  return [rec](WireGuardConfig config) -> std::expected<std::shared_ptr<ManagedTunnel>, KorvoError> {
    auto t = std::make_shared<FakeTunnel>(std::move(config));
    std::lock_guard lock(rec->m);
    t->fail_start = rec->fail_next_start;
    t->interface_name = rec->interface_name;
    t->before_lock = std::exchange(rec->before_lock, nullptr);
    t->in_lock = std::exchange(rec->in_lock, nullptr);
    t->after_interface = std::exchange(rec->after_interface, nullptr);
    rec->tunnels.push_back(t);
    return t;
  };
}

// A keychain whose writes and deletes can be made to fail.
class FlakyStore final : public SecretStore {
 public:
  explicit FlakyStore(std::string root) : inner_(std::move(root)) {}
  std::expected<std::string, SecStatus> find(const std::string& s, const std::string& a) override {
    return inner_.find(s, a);
  }
  std::expected<void, SecStatus> modify(const std::string& s, const std::string& a,
                                        const std::string& d) override {
    if (fail_writes) return std::unexpected(SecStatus{sec_status::kIo, ""});
    return inner_.modify(s, a, d);
  }
  std::expected<void, SecStatus> add(const std::string& s, const std::string& a,
                                     const std::string& d) override {
    if (fail_writes) return std::unexpected(SecStatus{sec_status::kIo, ""});
    return inner_.add(s, a, d);
  }
  std::expected<void, SecStatus> remove(const std::string& s, const std::string& a) override {
    if (fail_writes) return std::unexpected(SecStatus{sec_status::kIo, ""});
    return inner_.remove(s, a);
  }
  std::atomic<bool> fail_writes{false};

 private:
  FileSecretStore inner_;
};

class NoProcesses final : public ProcessRunner {
 public:
  std::expected<ProcessOutput, SpawnError> run(const std::string&, const std::vector<std::string>&,
                                               const ProcessOptions&) override {
    ProcessOutput out;
    out.exit_code = 0;
    return out;
  }
};

inline ConfigurationData sample_config(std::string endpoint = "vpn.example:443") {
  ConfigurationData c;
  c.endpoint = std::move(endpoint);
  c.addresses = {"10.64.0.2/32", "fd00:64::2/128"};
  c.public_key = kServerKey;
  c.private_key = kPrivateKey;
  c.dns = {"10.64.0.1"};
  c.location_name = "Testland";
  c.location = "tl-1";
  return c;
}

// One manager over fakes, with its keychain and marker in a private folder. On destruction it
// checks that no log line carried the private key.
struct ManagerFixture {
  ManagerFixture() {
    char tmpl[] = "/tmp/korvo-mgr-XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::make_shared<FlakyStore>(dir + "/keychain");
    keychain = std::make_shared<MacOSKeychain>(
        KeychainOptions{store, std::make_shared<NoProcesses>(), "/usr/bin/security",
                        "/Library/Keychains/System.keychain", geteuid()});
    persistence = std::make_shared<ConfigPersistence>(keychain);
    RuntimeEnv env;
    env.effective_uid = 0;
    env.root_runtime_dir = dir + "/run";
    env.stop = [](const std::string& m) { FAIL() << "daemon stop: " << m; };
    marker = std::make_shared<ConnectionStateCache>(env);
    marker_path = dir + "/run/korvovpn/.vpn_was_connected";
    killswitch = std::make_shared<KillSwitch>(fake_platform_factory(pf));
    shared = std::make_shared<SharedTunnelManager>(deps());
  }
  // Holds the next reader of the clock (the next tunnel task) until the gate opens.
  std::shared_ptr<Gate> hold_next_clock_read() {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(clock_mutex);
    hold_clock = gate;
    return gate;
  }

  ~ManagerFixture() {
    // Let started tasks end before their fixture goes away.
    if (auto gate = std::exchange(hold_clock, nullptr)) gate->open();
    for (auto& t : tunnels->tunnels) {
      if (t->before_lock) t->before_lock->open();
      if (t->in_lock) t->in_lock->open();
      if (t->after_interface) t->after_interface->open();
    }
    // Wait for any tunnel task (stop waits for it) before the folder goes.
    if (shared) (void)shared->lock()->stop_tunnel_for_shutdown();
    shared.reset();
    EXPECT_EQ(logs.text().find(kPrivateKey), std::string::npos) << "a log line holds the private key";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  TunnelManagerDeps deps() {
    TunnelManagerDeps d;
    d.tunnel_factory = fake_tunnel_factory(tunnels);
    d.killswitch = killswitch;
    d.persistence = persistence;
    d.connection_state = marker;
    d.resolve_endpoint = [this](const std::string& host, std::uint16_t) -> std::expected<std::string, KorvoError> {
      if (auto it = names.find(host); it != names.end()) return it->second;
      if (IpAddress::parse_v4(host)) return host;
      return std::unexpected(KorvoError(WireGuardError::InvalidResult{
          "Failed to resolve endpoint '" + host + "': Domain name not found"}));
    };
    // The tunnel task reads the clock first, so holding the clock holds a start before it
    // marks the state connected.
    d.now = [this] {
      std::shared_ptr<Gate> hold;
      {
        std::lock_guard lock(clock_mutex);
        hold = std::exchange(hold_clock, nullptr);
      }
      if (hold) hold->wait();
      return clock_now;
    };
    return d;
  }

  // A fresh manager over the same keychain, marker and pf (a restarted daemon).
  std::shared_ptr<SharedTunnelManager> fresh_manager() {
    killswitch = std::make_shared<KillSwitch>(fake_platform_factory(pf));
    return std::make_shared<SharedTunnelManager>(deps());
  }

  bool marker_exists() const { return std::filesystem::exists(marker_path); }
  LogCapture logs;
  std::string dir, marker_path;
  std::map<std::string, std::string> names{{"vpn.example", "192.0.2.7"}};
  std::chrono::system_clock::time_point clock_now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  std::mutex clock_mutex;
  std::shared_ptr<Gate> hold_clock;
  std::shared_ptr<FlakyStore> store;
  std::shared_ptr<MacOSKeychain> keychain;
  std::shared_ptr<ConfigPersistence> persistence;
  std::shared_ptr<ConnectionStateCache> marker;
  std::shared_ptr<PfWorld> pf = std::make_shared<PfWorld>();
  std::shared_ptr<TunnelRecorder> tunnels = std::make_shared<TunnelRecorder>();
  std::shared_ptr<KillSwitch> killswitch;
  std::shared_ptr<SharedTunnelManager> shared;
};

// Polls `pred` for up to five seconds.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 2500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline bool has_line(const LogCapture& logs, const std::string& needle) {
  return logs.text().find(needle) != std::string::npos;
}

}  // namespace korvo::daemon::testing
