#include "util/error_make.h"

namespace korvo::tunnel {

std::string display(const KorvoError& error) { return error.to_string(); }

namespace make {

KorvoError generic(std::string message) { return KorvoError::generic(message); }

KorvoError command_failed(std::string_view command, std::string details) {
  return KorvoError::command_failed(command, std::move(details));
}

KorvoError io(int os_error, std::string message) {
  return KorvoError(os_error != 0 ? IoError::from_errno(os_error)
                                  : IoError::custom(IoErrorKind::Other, std::move(message)));
}

KorvoError from_ip_network_error(std::string parse_error) {
  return KorvoError::from_ip_network_error(std::move(parse_error));
}

KorvoError missing_private_key() { return KorvoError(ConfigurationError::MissingPrivateKey{}); }
KorvoError no_peers() { return KorvoError(ConfigurationError::NoPeers{}); }
KorvoError missing_peer_field(std::uint64_t index, std::string field) {
  return KorvoError(ConfigurationError::MissingPeerField{index, std::move(field)});
}

KorvoError network_invalid_packet(std::string reason) {
  return KorvoError(NetworkError::InvalidPacket{std::move(reason)});
}
KorvoError bind_failed(std::string address, int os_error) {
  return KorvoError(NetworkError::BindFailed{std::move(address), IoError::from_errno(os_error)});
}
KorvoError send_failed(std::uint64_t bytes_attempted) {
  return KorvoError(NetworkError::SendFailed{bytes_attempted});
}
KorvoError receive_failed() { return KorvoError(NetworkError::ReceiveFailed{}); }

KorvoError tun_creation_failed(std::string reason) {
  return KorvoError(TunDeviceError::CreationFailed{std::move(reason)});
}
KorvoError tun_configuration_failed(std::string reason) {
  return KorvoError(TunDeviceError::ConfigurationFailed{std::move(reason)});
}
KorvoError tun_device_unavailable() { return KorvoError(TunDeviceError::DeviceUnavailable{}); }
KorvoError tun_invalid_configuration(std::string details) {
  return KorvoError(TunDeviceError::InvalidConfiguration{std::move(details)});
}

KorvoError tunnel_creation_failed(std::uint32_t tun_index, std::string reason) {
  return KorvoError(WireGuardError::TunnelCreationFailed{tun_index, std::move(reason)});
}
KorvoError handshake_timeout(std::uint64_t timeout_seconds) {
  return KorvoError(WireGuardError::HandshakeTimeout{timeout_seconds});
}
KorvoError handshake_validation_failed(std::string reason) {
  return KorvoError(WireGuardError::HandshakeValidationFailed{std::move(reason)});
}

}  // namespace make
}  // namespace korvo::tunnel
