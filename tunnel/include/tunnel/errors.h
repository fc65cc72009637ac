#pragma once
// The tunnel library's error type. A `KorvoError` displays only its innermost text; its
// structural rendering (debug_string) names every kind and field, as the daemon logs it.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "common/ip.h"

namespace korvo {

// Common shape of the library's errors: display text, structural rendering, and the
// underlying cause (nullptr when there is none).
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;
  virtual const Error* source() const { return nullptr; }

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
};

// Categories of operating-system errors, named as the structural rendering shows them.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};
std::string_view to_string(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

// An I/O error: either an operating-system error number or a kind with a message of our own.
class IoError final : public Error {
 public:
  // From an errno value: displays "{strerror} (os error N)".
  static IoError from_errno(int err);
  // The calling thread's current errno.
  static IoError last_os_error();
  // A kind and a message: displays the message.
  static IoError custom(IoErrorKind kind, std::string message);

  // errno, or 0 for a custom error.
  int raw_os_error() const { return code_; }
  IoErrorKind kind() const { return kind_; }

  std::string to_string() const override;
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }" or
  // "Custom { kind: Other, error: \"...\" }".
  std::string debug_string() const override;

  bool operator==(const IoError& o) const {
    return code_ == o.code_ && kind_ == o.kind_ && message_ == o.message_;
  }

 private:
  IoError(int code, IoErrorKind kind, std::string message)
      : code_(code), kind_(kind), message_(std::move(message)) {}
  int code_ = 0;
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;  // custom message; the strerror text is derived for OS errors
};

class ConfigurationError final : public Error {
 public:
  struct MissingPrivateKey {
    bool operator==(const MissingPrivateKey&) const = default;
  };
  struct NoPeers {
    bool operator==(const NoPeers&) const = default;
  };
  struct MissingPeerField {
    std::uint64_t index = 0;
    std::string field;
    bool operator==(const MissingPeerField&) const = default;
  };
  struct MissingRequired {
    std::string field;
    bool operator==(const MissingRequired&) const = default;
  };
  struct InvalidEndpoint {
    std::string address;
    bool operator==(const InvalidEndpoint&) const = default;
  };
  struct InvalidKey {
    std::string details;
    bool operator==(const InvalidKey&) const = default;
  };
  struct ValidationFailed {
    std::string reason;
    bool operator==(const ValidationFailed&) const = default;
  };
  using Kind = std::variant<MissingPrivateKey, NoPeers, MissingPeerField, MissingRequired,
                            InvalidEndpoint, InvalidKey, ValidationFailed>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, ConfigurationError>)
  ConfigurationError(K&& k) : kind(std::forward<K>(k)) {}

  std::string to_string() const override;
  std::string debug_string() const override;
  bool operator==(const ConfigurationError& o) const { return kind == o.kind; }

  Kind kind;
};

class NetworkError final : public Error {
 public:
  struct BindFailed {
    std::string address;
    IoError source;
    bool operator==(const BindFailed&) const = default;
  };
  struct ConnectionFailed {
    SocketAddress endpoint;
    IoError source;
    bool operator==(const ConnectionFailed&) const = default;
  };
  struct SendFailed {
    std::uint64_t bytes_attempted = 0;
    bool operator==(const SendFailed&) const = default;
  };
  struct ReceiveFailed {
    bool operator==(const ReceiveFailed&) const = default;
  };
  struct Timeout {
    std::uint64_t timeout_ms = 0;
    bool operator==(const Timeout&) const = default;
  };
  struct InvalidPacket {
    std::string reason;
    bool operator==(const InvalidPacket&) const = default;
  };
  using Kind =
      std::variant<BindFailed, ConnectionFailed, SendFailed, ReceiveFailed, Timeout, InvalidPacket>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, NetworkError>)
  NetworkError(K&& k) : kind(std::forward<K>(k)) {}

  std::string to_string() const override;
  std::string debug_string() const override;
  // BindFailed and ConnectionFailed: their I/O error; otherwise nothing.
  const Error* source() const override;
  bool operator==(const NetworkError& o) const { return kind == o.kind; }

  Kind kind;
};

class WireGuardError final : public Error {
 public:
  struct HandshakeInitiationFailed {
    std::string reason;
    bool operator==(const HandshakeInitiationFailed&) const = default;
  };
  struct HandshakeValidationFailed {
    std::string reason;
    bool operator==(const HandshakeValidationFailed&) const = default;
  };
  struct HandshakeTimeout {
    std::uint64_t timeout_seconds = 0;
    bool operator==(const HandshakeTimeout&) const = default;
  };
  struct TunnelCreationFailed {
    std::uint32_t tun_index = 0;
    std::string reason;
    bool operator==(const TunnelCreationFailed&) const = default;
  };
  struct EncapsulationFailed {
    std::string reason;
    bool operator==(const EncapsulationFailed&) const = default;
  };
  struct DecapsulationFailed {
    std::string reason;
    bool operator==(const DecapsulationFailed&) const = default;
  };
  struct InvalidResult {
    std::string result_type;
    bool operator==(const InvalidResult&) const = default;
  };
  struct KeepaliveFailed {
    std::string reason;
    bool operator==(const KeepaliveFailed&) const = default;
  };
  using Kind = std::variant<HandshakeInitiationFailed, HandshakeValidationFailed, HandshakeTimeout,
                            TunnelCreationFailed, EncapsulationFailed, DecapsulationFailed,
                            InvalidResult, KeepaliveFailed>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, WireGuardError>)
  WireGuardError(K&& k) : kind(std::forward<K>(k)) {}

  std::string to_string() const override;
  std::string debug_string() const override;
  bool operator==(const WireGuardError& o) const { return kind == o.kind; }

  Kind kind;
};

class TunDeviceError final : public Error {
 public:
  struct CreationFailed {
    std::string reason;
    bool operator==(const CreationFailed&) const = default;
  };
  struct ConfigurationFailed {
    std::string reason;
    bool operator==(const ConfigurationFailed&) const = default;
  };
  struct ReadFailed {
    bool operator==(const ReadFailed&) const = default;
  };
  struct WriteFailed {
    bool operator==(const WriteFailed&) const = default;
  };
  struct DeviceUnavailable {
    bool operator==(const DeviceUnavailable&) const = default;
  };
  struct InvalidConfiguration {
    std::string details;
    bool operator==(const InvalidConfiguration&) const = default;
  };
  using Kind = std::variant<CreationFailed, ConfigurationFailed, ReadFailed, WriteFailed,
                            DeviceUnavailable, InvalidConfiguration>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, TunDeviceError>)
  TunDeviceError(K&& k) : kind(std::forward<K>(k)) {}

  std::string to_string() const override;
  std::string debug_string() const override;
  bool operator==(const TunDeviceError& o) const { return kind == o.kind; }

  Kind kind;
};

class KorvoError final : public Error {
 public:
  struct Generic {
    std::string message;
    bool operator==(const Generic&) const = default;
  };
  using Kind = std::variant<ConfigurationError, NetworkError, WireGuardError, TunDeviceError,
                            IoError, Generic>;

  // Wraps any nested error, an I/O error (the `Io` kind) or a Generic; the nested errors'
  // own kinds convert too, e.g. KorvoError(ConfigurationError::NoPeers{}).
  template <typename K>
    requires(std::is_constructible_v<Kind, K&&> && !std::is_same_v<std::decay_t<K>, KorvoError>)
  KorvoError(K&& k) : kind(std::forward<K>(k)) {}
  template <typename K>
    requires(!std::is_constructible_v<Kind, K &&> &&
             (std::is_constructible_v<ConfigurationError::Kind, K &&> ||
              std::is_constructible_v<NetworkError::Kind, K &&> ||
              std::is_constructible_v<WireGuardError::Kind, K &&> ||
              std::is_constructible_v<TunDeviceError::Kind, K &&>))
  KorvoError(K&& k) : kind(wrap(std::forward<K>(k))) {}

  // "Command '{command}' failed: {details}" as a Generic error.
  static KorvoError command_failed(std::string_view command, std::string details);
  // A Generic error with that message.
  static KorvoError generic(std::string_view message);
  // Network(InvalidPacket) with reason "Invalid IP network: {parse error}".
  static KorvoError from_ip_network_error(std::string parse_error);

  std::string to_string() const override;
  std::string debug_string() const override;
  // The wrapped value for Configuration, Network, WireGuard, TunDevice and Io; nothing for
  // Generic.
  const Error* source() const override;
  bool operator==(const KorvoError& o) const { return kind == o.kind; }

  Kind kind;

 private:
  template <typename K>
  static Kind wrap(K&& k) {
    if constexpr (std::is_constructible_v<ConfigurationError::Kind, K&&>) {
      return ConfigurationError(std::forward<K>(k));
    } else if constexpr (std::is_constructible_v<NetworkError::Kind, K&&>) {
      return NetworkError(std::forward<K>(k));
    } else if constexpr (std::is_constructible_v<WireGuardError::Kind, K&&>) {
      return WireGuardError(std::forward<K>(k));
    } else {
      return TunDeviceError(std::forward<K>(k));
    }
  }
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

}  // namespace korvo

#if __has_include(<fmt/format.h>)
#include <fmt/format.h>

// Display text through fmt/spdlog: fmt::format("{}", error). The structural form is
// error.debug_string().
template <typename T, typename Char>
  requires std::is_base_of_v<korvo::Error, T>
struct fmt::formatter<T, Char> : fmt::formatter<std::string_view, Char> {
  template <typename FormatContext>
  auto format(const T& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view, Char>::format(e.to_string(), ctx);
  }
};
#endif
