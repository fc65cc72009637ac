/*
 * Fills a Config through rvalue-only setters. Each setter that parses text drops any text that
 * fails, with no report, so a bad entry never reaches the rules. add_dns_server is plain
 * allow_cidr: a DNS server becomes a globally allowed address and turns on no DNS port rules.
 */
#include "killswitch/config_builder.h"

namespace korvo::killswitch {

ConfigBuilder ConfigBuilder::add_dns_server(std::string_view text) && {
  return std::move(*this).allow_cidr(text);
}

ConfigBuilder ConfigBuilder::allow_cidr(std::string_view text) && {
  if (auto addr = NetworkAddr::from_cidr(text)) config_.allowed.push_back(*addr);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::allow_on_tunnel(std::string_view text) && {
  if (auto addr = NetworkAddr::from_cidr(text)) config_.tunnel_only.push_back(*addr);
  return std::move(*this);
}

// A name that fails is_interface_name leaves any earlier interface in place.
ConfigBuilder ConfigBuilder::tunnel_interface(std::string_view name) && {
  if (is_interface_name(name)) config_.tunnel_interface = std::string(name);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::allow_udp_endpoint(std::string_view text) && {
  if (auto ep = NetworkEndpoint::from_str_with_protocol(text, Protocol::Udp)) {
    config_.endpoints.push_back(*ep);
  }
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::allow_dhcp() && {
  config_.allow_dhcp = true;
  return std::move(*this);
}

Config ConfigBuilder::build() && { return std::move(config_); }

}  // namespace korvo::killswitch
