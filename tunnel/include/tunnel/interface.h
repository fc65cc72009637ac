#pragma once
// The utun interface's configuration and its addresses (added and removed with ifconfig).

#include <expected>
#include <string>
#include <vector>

#include "platform/tun.h"
#include "tunnel/configuration.h"
#include "tunnel/context.h"
#include "tunnel/errors.h"

namespace korvo::tunnel {

// Device configuration from the first IPv4 address of the configuration (pure).
std::expected<platform::TunConfig, KorvoError> create_tun_config(const WireGuardConfig& config);

// Adds every configured address as an alias; returns those added, in configuration order.
std::expected<std::vector<AllowedIp>, KorvoError> configure_interface_addresses(
    const TunnelContext& ctx, const std::string& interface_name, const WireGuardConfig& config);

// Removes the addresses; reports each failure as a line and never fails.
std::expected<void, KorvoError> cleanup_interface_addresses(const TunnelContext& ctx,
                                                            const std::string& interface_name,
                                                            const std::vector<AllowedIp>& addresses);

}  // namespace korvo::tunnel
