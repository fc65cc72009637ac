#pragma once
// The test method: a tunnel built from a developer's ".env" file, held for a while and taken
// down again, entirely outside the tunnel manager.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "tunnel/managed_tunnel.h"

namespace korvo::daemon::rpc {

struct TestWireguardOptions {
  TunnelFactory tunnel_factory;
  std::filesystem::path working_dir;  // ".env" is looked for here, then in each parent
  std::chrono::milliseconds first_wait{10'000};
  std::chrono::milliseconds second_wait{30'000};
  // The daemon's own environment; it wins over the file.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The five TEST_WG_* values from the process environment, else from the first ".env" found.
// The process environment is never changed.
std::map<std::string, std::string> load_test_variables(const TestWireguardOptions& options);

std::expected<void, std::string> run_test_wireguard(const TestWireguardOptions& options);

}  // namespace korvo::daemon::rpc
