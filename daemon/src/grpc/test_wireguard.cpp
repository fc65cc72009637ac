/*
 * Builds a WireGuard tunnel from five TEST_WG_* values, holds it up for a set time, then takes it
 * down. load_test_variables reads the values from the injected getenv first. It then reads the
 * nearest ".env" file up the directory tree, and a file entry never replaces a value already
 * present. run_test_wireguard requires all five values and passes them through the peer and
 * interface builders. It creates the tunnel through the injected factory and starts it on a
 * separate task. It then sleeps for both waits, stops the tunnel, and only then reads the start
 * task's outcome.
 */
#include "grpc/test_wireguard.h"

#include <fstream>
#include <future>
#include <thread>

#include "common/text.h"

namespace korvo::daemon::rpc {
namespace {

// run_test_wireguard reports the first absent name in this order.
constexpr const char* kVariables[] = {"TEST_WG_PEER_PUBLIC_KEY", "TEST_WG_PRIVATE_KEY", "TEST_WG_ENDPOINT",
                                      "TEST_WG_IPV4", "TEST_WG_IPV6"};

// A linear scan keeps only these exact, case-sensitive names from the environment file.
bool is_wanted(const std::string& name) {
  for (const char* v : kVariables) {
    if (name == v) return true;
  }
  return false;
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse. For example, "  abc
// \r" gives b=2, e=4 and "abc", and an all-blank line yields an empty string.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// KEY=VALUE lines, "export " allowed, values optionally quoted, "#" comments. Reading stops at
// the first line that does not parse, keeping what came before.
void read_env_file(const std::filesystem::path& file, std::map<std::string, std::string>& out) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The seven characters of "export " are dropped, then the rest is trimmed again.
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Matching quotes at both ends are removed and the inside is kept verbatim, so a quoted "a #b"
    // keeps its " #". An unquoted value loses everything from the first " #", so abc # note gives
    // abc.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
      value = trim(value.substr(0, hash));
    }
    // A value that is not valid text counts as unset.
    if (is_wanted(name) && !out.contains(name) && is_valid_utf8(value)) out[name] = value;
  }
}

}  // namespace

std::map<std::string, std::string> load_test_variables(const TestWireguardOptions& options) {
  std::map<std::string, std::string> values;
  for (const char* name : kVariables) {
    // Without a getenv function no environment value is taken, and the file alone supplies them.
    auto v = options.getenv ? options.getenv(name) : std::nullopt;
    if (v && is_valid_utf8(*v)) values[name] = *v;
  }
  // The walk starts at working_dir and climbs. An empty working_dir skips the search, and a
  // relative path stops once parent_path() gives an empty path.
  for (auto dir = options.working_dir; !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    // A filesystem error goes into ec and counts as no file, so the walk goes on upward.
    if (std::filesystem::is_regular_file(dir / ".env", ec)) {
      read_env_file(dir / ".env", values);
      // Only the nearest file is read, even if it lacks some values.
      break;
    }
    // The root's parent is the root itself, so without this check the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return values;
}

std::expected<void, std::string> run_test_wireguard(const TestWireguardOptions& options) {
  auto values = load_test_variables(options);
  for (const char* name : kVariables) {
    // This check runs before any builder, so a missing value is named rather than surfacing as a
    // parse error.
    if (!values.contains(name)) return std::unexpected(std::string(name) + " must be set in .env file");
  }
  auto fail = [](const KorvoError& e) { return std::unexpected(e.to_string()); };
  // Each builder step consumes the builder and the result is assigned back; an error at any step
  // ends the run with that error's text.
  auto peer_builder = PeerConfigBuilder::from_base64_key(values["TEST_WG_PEER_PUBLIC_KEY"]);
  if (!peer_builder) return fail(peer_builder.error());
  // These two ranges send all IPv4 and all IPv6 traffic to the peer.
  for (const char* allowed : {"0.0.0.0/0", "::/0"}) {
    peer_builder = std::move(*peer_builder).allowed_ip_from_str(allowed);
    if (!peer_builder) return fail(peer_builder.error());
  }
  peer_builder = std::move(*peer_builder).endpoint_from_str(values["TEST_WG_ENDPOINT"]);
  if (!peer_builder) return fail(peer_builder.error());
  auto peer = std::move(*peer_builder).persistent_keepalive(25).build();
  if (!peer) return fail(peer.error());

  auto builder = WireGuardConfigBuilder().private_key_from_base64(values["TEST_WG_PRIVATE_KEY"]);
  if (!builder) return fail(builder.error());
  for (const char* name : {"TEST_WG_IPV4", "TEST_WG_IPV6"}) {
    builder = std::move(*builder).address_from_str(values[name]);
    if (!builder) return fail(builder.error());
  }
  builder = std::move(*builder).peer(std::move(*peer)).mtu(1420);
  if (!builder) return fail(builder.error());
  auto config = std::move(*builder).build();
  if (!config) return fail(config.error());
  auto tunnel = options.tunnel_factory(std::move(*config));
  if (!tunnel) return fail(tunnel.error());
  // The shared pointer is copied into the start task, so the tunnel lives as long as that task,
  // even past this function's return.
  std::shared_ptr<ManagedTunnel> shared = *tunnel;
  // The start task's own failures (no thread to run it, an exception out of the start) are
  // reported as the task's, never allowed to end the daemon.
  std::future<std::expected<void, KorvoError>> task;
  try {
    task = std::async(std::launch::async, [shared] { return shared->start({}); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Tunnel task failed: ") + e.what());
  }
  std::this_thread::sleep_for(options.first_wait);
  std::this_thread::sleep_for(options.second_wait);
  // Stop is called while the start task may still be running; the task's result is read only
  // afterwards.
  if (auto stopped = shared->stop(); !stopped) {
    // The start task finishes on its own; its result is not read.
    try {
      std::thread([task = std::move(task)]() mutable { task.wait(); }).detach();
    } catch (const std::system_error&) {
      // No thread to wait in: the task is waited for here, as the future is released.
    }
    return fail(stopped.error());
  }
  try {
    // get() blocks until the start call returns and rethrows anything it threw, which the handlers
    // below catch.
    if (auto started = task.get(); !started) return fail(started.error());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Tunnel task failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Tunnel task failed: unknown exception"));
  }
  return {};
}

}  // namespace korvo::daemon::rpc
