// Runs the daemon's test method in-process with the real tunnel library, so an end-to-end
// test can wait seconds instead of the method's forty.
//
//   test_wireguard_driver WORKING_DIR FIRST_WAIT_MS SECOND_WAIT_MS
//       prints "ok" or "err TEXT" and exits 0 or 1

#include <cstdlib>
#include <iostream>
#include <string>

#include "grpc/test_wireguard.h"
#include "tunnel/context.h"

using namespace korvo;
using namespace korvo::daemon;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: test_wireguard_driver WORKING_DIR FIRST_WAIT_MS SECOND_WAIT_MS\n";
    return 2;
  }
  rpc::TestWireguardOptions options;
  options.tunnel_factory = wireguard_tunnel_factory(tunnel::default_tunnel_context());
  options.working_dir = argv[1];
  options.first_wait = std::chrono::milliseconds(std::stoll(argv[2]));
  options.second_wait = std::chrono::milliseconds(std::stoll(argv[3]));
  options.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::cout << "started" << std::endl;
  auto r = rpc::run_test_wireguard(options);
  if (r) {
    std::cout << "ok" << std::endl;
    return 0;
  }
  std::cout << "err " << r.error() << std::endl;
  return 1;
}
