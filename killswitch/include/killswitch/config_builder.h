#pragma once
// Builds a Config; texts that do not parse are dropped without a trace.

#include <string_view>

#include "killswitch/config.h"

namespace korvo::killswitch {

class ConfigBuilder {
 public:
  ConfigBuilder() = default;  // the default Config

  ConfigBuilder add_dns_server(std::string_view text) &&;
  ConfigBuilder allow_cidr(std::string_view text) &&;
  ConfigBuilder allow_on_tunnel(std::string_view text) &&;  // appends to `tunnel_only`
  ConfigBuilder tunnel_interface(std::string_view name) &&;  // sets `tunnel_interface`
  ConfigBuilder allow_udp_endpoint(std::string_view text) &&;
  ConfigBuilder allow_dhcp() &&;
  Config build() &&;

 private:
  Config config_;
};

}  // namespace korvo::killswitch
