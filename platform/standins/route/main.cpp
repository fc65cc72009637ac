// route stand-in: the macOS forms the tunnel library uses, carried out on this system's
// routing table through the routing socket layer.
//   route add -host DEST GATEWAY
//   route delete -host DEST GATEWAY
// Addresses only (no name lookups); the family follows the destination.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/routing.h"
#include "standin.h"

namespace korvo::standin {
namespace {

int usage() {
  std::fprintf(stderr, "usage: route [-dnqtv] command [[modifiers] args]\n");
  return 64;
}

// BSD route's wording for the routing socket's errno.
std::string error_text(int err) {
  if (err == ESRCH) return "not in table";
  return std::strerror(err);
}

int route(const std::vector<std::string>& args) {
  if (args.size() != 4 || (args[0] != "add" && args[0] != "delete") || args[1] != "-host")
    return usage();
  const std::string& command = args[0];
  auto dest = IpAddress::parse(args[2]);
  if (!dest) {
    std::fprintf(stderr, "route: bad address: %s\n", args[2].c_str());
    return 1;
  }
  auto gateway = IpAddress::parse(args[3]);
  if (!gateway || gateway->family() != dest->family()) {
    std::fprintf(stderr, "route: bad address: %s\n", args[3].c_str());
    return 1;
  }

  const platform::RouteEntry entry{*dest, static_cast<std::uint8_t>(dest->bit_length()), *gateway,
                                   std::nullopt};
  auto handle = platform::system_routing_socket()->open();
  if (!handle) {
    std::fprintf(stderr, "route: socket: %s\n", std::strerror(handle.error().os_error));
    return 1;
  }
  auto done = command == "add" ? (*handle)->add(entry) : (*handle)->remove(entry);
  const std::string what =
      command + " host " + dest->to_string() + ": gateway " + gateway->to_string();
  if (!done) {
    const std::string text = error_text(done.error().os_error);
    std::fprintf(stderr, "route: writing to routing socket: %s\n", text.c_str());
    std::printf("%s: %s\n", what.c_str(), text.c_str());
    return 1;
  }
  std::printf("%s\n", what.c_str());
  return 0;
}

}  // namespace
}  // namespace korvo::standin

int main(int argc, char** argv) {
  return korvo::standin::run("route", argc, argv,
                             [](const std::vector<std::string>& args, const auto&) {
                               return korvo::standin::route(args);
                             });
}
