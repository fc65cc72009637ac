#include "tunnel/errors.h"

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace korvo {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// strerror text without the " (os error N)" suffix.
std::string os_message(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// "Name { a: 1, b: \"x\" }" builder for structural renderings.
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  Fields& text(std::string_view name, std::string_view value) {
    return raw(name, quoted(value));
  }
  Fields& number(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
  }
  Fields& raw(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotSeekable: return "NotSeekable";
    case IoErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::Deadlock: return "Deadlock";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::InProgress: return "InProgress";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EINPROGRESS: return IoErrorKind::InProgress;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EAGAIN: return IoErrorKind::WouldBlock;
    default: return IoErrorKind::Uncategorized;
  }
}

IoError IoError::from_errno(int err) { return IoError(err, io_error_kind_from_errno(err), {}); }

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(0, kind, std::move(message));
}

std::string IoError::to_string() const {
  return code_ != 0 ? os_error_text(code_) : message_;
}

std::string IoError::debug_string() const {
  if (code_ != 0) {
    return Fields("Os")
        .number("code", static_cast<std::uint64_t>(code_))
        .raw("kind", korvo::to_string(kind_))
        .text("message", os_message(code_))
        .done();
  }
  return Fields("Custom").raw("kind", korvo::to_string(kind_)).text("error", message_).done();
}

// ConfigurationError

std::string ConfigurationError::to_string() const {
  return std::visit(
      Overloaded{
          [](const MissingPrivateKey&) -> std::string { return "Private key is missing or invalid"; },
          [](const NoPeers&) -> std::string { return "No peers configured"; },
          [](const MissingPeerField& k) {
            return "Peer at index " + std::to_string(k.index) +
                   " is missing required field: " + k.field;
          },
          [](const MissingRequired& k) { return "Missing required field: " + k.field; },
          [](const InvalidEndpoint& k) { return "Invalid endpoint address: " + k.address; },
          [](const InvalidKey& k) { return "Invalid key format: " + k.details; },
          [](const ValidationFailed& k) { return "Configuration validation failed: " + k.reason; },
      },
      kind);
}

std::string ConfigurationError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const MissingPrivateKey&) { return std::string("MissingPrivateKey"); },
          [](const NoPeers&) { return std::string("NoPeers"); },
          [](const MissingPeerField& k) {
            return Fields("MissingPeerField").number("index", k.index).text("field", k.field).done();
          },
          [](const MissingRequired& k) { return Fields("MissingRequired").text("field", k.field).done(); },
          [](const InvalidEndpoint& k) {
            return Fields("InvalidEndpoint").text("address", k.address).done();
          },
          [](const InvalidKey& k) { return Fields("InvalidKey").text("details", k.details).done(); },
          [](const ValidationFailed& k) {
            return Fields("ValidationFailed").text("reason", k.reason).done();
          },
      },
      kind);
}

// NetworkError

std::string NetworkError::to_string() const {
  return std::visit(
      Overloaded{
          [](const BindFailed& k) {
            return "Failed to bind UDP socket to address " + k.address + ": " + k.source.to_string();
          },
          [](const ConnectionFailed& k) {
            return "Failed to connect to peer " + k.endpoint.to_string() + ": " +
                   k.source.to_string();
          },
          [](const SendFailed& k) {
            return "Network send operation failed: " + std::to_string(k.bytes_attempted) + " bytes";
          },
          [](const ReceiveFailed&) -> std::string { return "Network receive operation failed"; },
          [](const Timeout& k) {
            return "Network operation timed out after " + std::to_string(k.timeout_ms) + "ms";
          },
          [](const InvalidPacket& k) { return "Invalid network packet: " + k.reason; },
      },
      kind);
}

std::string NetworkError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const BindFailed& k) {
            return Fields("BindFailed")
                .text("address", k.address)
                .raw("source", k.source.debug_string())
                .done();
          },
          [](const ConnectionFailed& k) {
            return Fields("ConnectionFailed")
                .raw("endpoint", k.endpoint.to_string())
                .raw("source", k.source.debug_string())
                .done();
          },
          [](const SendFailed& k) {
            return Fields("SendFailed").number("bytes_attempted", k.bytes_attempted).done();
          },
          [](const ReceiveFailed&) { return std::string("ReceiveFailed"); },
          [](const Timeout& k) { return Fields("Timeout").number("timeout_ms", k.timeout_ms).done(); },
          [](const InvalidPacket& k) { return Fields("InvalidPacket").text("reason", k.reason).done(); },
      },
      kind);
}

const Error* NetworkError::source() const {
  if (const auto* k = std::get_if<BindFailed>(&kind)) return &k->source;
  if (const auto* k = std::get_if<ConnectionFailed>(&kind)) return &k->source;
  return nullptr;
}

// WireGuardError

std::string WireGuardError::to_string() const {
  return std::visit(
      Overloaded{
          [](const HandshakeInitiationFailed& k) { return "Handshake initiation failed: " + k.reason; },
          [](const HandshakeValidationFailed& k) { return "Handshake validation failed: " + k.reason; },
          [](const HandshakeTimeout& k) {
            return "Handshake timeout: no response from peer after " +
                   std::to_string(k.timeout_seconds) + "s";
          },
          [](const TunnelCreationFailed& k) {
            return "Tunnel creation failed with index " + std::to_string(k.tun_index) + ": " +
                   k.reason;
          },
          [](const EncapsulationFailed& k) { return "Packet encapsulation failed: " + k.reason; },
          [](const DecapsulationFailed& k) { return "Packet decapsulation failed: " + k.reason; },
          [](const InvalidResult& k) { return "Invalid WireGuard result: " + k.result_type; },
          [](const KeepaliveFailed& k) { return "Keepalive failed: " + k.reason; },
      },
      kind);
}

std::string WireGuardError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const HandshakeInitiationFailed& k) {
            return Fields("HandshakeInitiationFailed").text("reason", k.reason).done();
          },
          [](const HandshakeValidationFailed& k) {
            return Fields("HandshakeValidationFailed").text("reason", k.reason).done();
          },
          [](const HandshakeTimeout& k) {
            return Fields("HandshakeTimeout").number("timeout_seconds", k.timeout_seconds).done();
          },
          [](const TunnelCreationFailed& k) {
            return Fields("TunnelCreationFailed")
                .number("tun_index", k.tun_index)
                .text("reason", k.reason)
                .done();
          },
          [](const EncapsulationFailed& k) {
            return Fields("EncapsulationFailed").text("reason", k.reason).done();
          },
          [](const DecapsulationFailed& k) {
            return Fields("DecapsulationFailed").text("reason", k.reason).done();
          },
          [](const InvalidResult& k) {
            return Fields("InvalidResult").text("result_type", k.result_type).done();
          },
          [](const KeepaliveFailed& k) {
            return Fields("KeepaliveFailed").text("reason", k.reason).done();
          },
      },
      kind);
}

// TunDeviceError

std::string TunDeviceError::to_string() const {
  return std::visit(
      Overloaded{
          [](const CreationFailed& k) { return "Failed to create TUN device: " + k.reason; },
          [](const ConfigurationFailed& k) { return "Failed to configure TUN device: " + k.reason; },
          [](const ReadFailed&) -> std::string { return "TUN device read operation failed"; },
          [](const WriteFailed&) -> std::string { return "TUN device write operation failed"; },
          [](const DeviceUnavailable&) -> std::string { return "TUN device is not available"; },
          [](const InvalidConfiguration& k) {
            return "Invalid TUN device configuration: " + k.details;
          },
      },
      kind);
}

std::string TunDeviceError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const CreationFailed& k) { return Fields("CreationFailed").text("reason", k.reason).done(); },
          [](const ConfigurationFailed& k) {
            return Fields("ConfigurationFailed").text("reason", k.reason).done();
          },
          [](const ReadFailed&) { return std::string("ReadFailed"); },
          [](const WriteFailed&) { return std::string("WriteFailed"); },
          [](const DeviceUnavailable&) { return std::string("DeviceUnavailable"); },
          [](const InvalidConfiguration& k) {
            return Fields("InvalidConfiguration").text("details", k.details).done();
          },
      },
      kind);
}

// KorvoError

KorvoError KorvoError::command_failed(std::string_view command, std::string details) {
  std::string message = "Command '";
  message += command;
  message += "' failed: ";
  message += details;
  return KorvoError(Generic{std::move(message)});
}

KorvoError KorvoError::generic(std::string_view message) {
  return KorvoError(Generic{std::string(message)});
}

KorvoError KorvoError::from_ip_network_error(std::string parse_error) {
  return KorvoError(NetworkError::InvalidPacket{"Invalid IP network: " + std::move(parse_error)});
}

std::string KorvoError::to_string() const {
  return std::visit(Overloaded{
                        [](const IoError& e) { return "I/O operation failed: " + e.to_string(); },
                        [](const Generic& g) { return g.message; },
                        [](const auto& e) { return e.to_string(); },
                    },
                    kind);
}

std::string KorvoError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const ConfigurationError& e) { return "Configuration(" + e.debug_string() + ")"; },
          [](const NetworkError& e) { return "Network(" + e.debug_string() + ")"; },
          [](const WireGuardError& e) { return "WireGuard(" + e.debug_string() + ")"; },
          [](const TunDeviceError& e) { return "TunDevice(" + e.debug_string() + ")"; },
          [](const IoError& e) { return "Io(" + e.debug_string() + ")"; },
          [](const Generic& g) { return Fields("Generic").text("message", g.message).done(); },
      },
      kind);
}

const Error* KorvoError::source() const {
  return std::visit(Overloaded{
                        [](const Generic&) -> const Error* { return nullptr; },
                        [](const auto& e) -> const Error* { return &e; },
                    },
                    kind);
}

}  // namespace korvo
