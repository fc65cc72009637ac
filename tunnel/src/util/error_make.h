#pragma once
// The library's error values as its operations build them, in one place.

#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/errors.h"

namespace korvo::tunnel {

// The error's display text.
std::string display(const KorvoError& error);

namespace make {

KorvoError generic(std::string message);
KorvoError command_failed(std::string_view command, std::string details);
KorvoError io(int os_error, std::string message);
KorvoError from_ip_network_error(std::string parse_error);

KorvoError missing_private_key();
KorvoError no_peers();
KorvoError missing_peer_field(std::uint64_t index, std::string field);

KorvoError network_invalid_packet(std::string reason);
KorvoError bind_failed(std::string address, int os_error);
KorvoError send_failed(std::uint64_t bytes_attempted);
KorvoError receive_failed();

KorvoError tun_creation_failed(std::string reason);
KorvoError tun_configuration_failed(std::string reason);
KorvoError tun_device_unavailable();
KorvoError tun_invalid_configuration(std::string details);

KorvoError tunnel_creation_failed(std::uint32_t tun_index, std::string reason);
KorvoError handshake_timeout(std::uint64_t timeout_seconds);
KorvoError handshake_validation_failed(std::string reason);

}  // namespace make
}  // namespace korvo::tunnel
