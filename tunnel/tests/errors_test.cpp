/*
 * Checks how each KorvoError kind renders as display text, as a structural debug form and through
 * fmt. It also covers how the named constructors build their errors, how source() walks from the
 * top error through the category error to any I/O cause, and how errno values map to I/O error
 * kinds. Most cases are table driven: an array of expected renderings is walked by one loop.
 * Several expected strings embed numeric OS codes and system messages, so they hold only on a host
 * whose errno table gives those values.
 */
#include "tunnel/errors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace korvo {
namespace {

using CE = ConfigurationError;
using NE = NetworkError;
using WE = WireGuardError;
using TE = TunDeviceError;

// One expectation row: the error, its to_string and fmt text, and its debug_string form. The debug
// form names the category, then the variant, then any fields in braces, with strings quoted and
// escaped.
struct Rendering {
  KorvoError error;
  const char* display;
  const char* debug;
};

// Turns a literal address into the SocketAddress the ConnectionFailed cases carry, with IPv6 hosts
// in brackets as in "[2001:db8::1]:51820".
SocketAddress endpoint(const char* text) { return *SocketAddress::parse(text); }

TEST(KorvoErrorRendering, DisplayAndStructuralForms) {
  // Covers every variant of the four categories plus the Io and Generic kinds. The u32 maximum in
  // TunnelCreationFailed checks that the index prints in full. The quote and newline cases check
  // that debug_string escapes them while the display text keeps them raw.
  const Rendering cases[] = {
      {CE::MissingPrivateKey{}, "Private key is missing or invalid",
       "Configuration(MissingPrivateKey)"},
      {CE::NoPeers{}, "No peers configured", "Configuration(NoPeers)"},
      {CE::MissingPeerField{0, "endpoint"}, "Peer at index 0 is missing required field: endpoint",
       R"x(Configuration(MissingPeerField { index: 0, field: "endpoint" }))x"},
      {CE::MissingRequired{"address"}, "Missing required field: address",
       R"x(Configuration(MissingRequired { field: "address" }))x"},
      {CE::InvalidEndpoint{"vpn.example"}, "Invalid endpoint address: vpn.example",
       R"x(Configuration(InvalidEndpoint { address: "vpn.example" }))x"},
      {CE::InvalidKey{"Public key must be 32 bytes"},
       "Invalid key format: Public key must be 32 bytes",
       R"x(Configuration(InvalidKey { details: "Public key must be 32 bytes" }))x"},
      {CE::ValidationFailed{"Invalid MTU: 9000 (must be between 576-1500)"},
       "Configuration validation failed: Invalid MTU: 9000 (must be between 576-1500)",
       R"x(Configuration(ValidationFailed { reason: "Invalid MTU: 9000 (must be between 576-1500)" }))x"},
      {NE::BindFailed{"0.0.0.0:0", IoError::from_errno(EADDRINUSE)},
       "Failed to bind UDP socket to address 0.0.0.0:0: Address already in use (os error 98)",
       R"x(Network(BindFailed { address: "0.0.0.0:0", source: Os { code: 98, kind: AddrInUse, message: "Address already in use" } }))x"},
      {NE::ConnectionFailed{endpoint("[2001:db8::1]:51820"), IoError::from_errno(ENETUNREACH)},
       "Failed to connect to peer [2001:db8::1]:51820: Network is unreachable (os error 101)",
       R"x(Network(ConnectionFailed { endpoint: [2001:db8::1]:51820, source: Os { code: 101, kind: NetworkUnreachable, message: "Network is unreachable" } }))x"},
      {NE::SendFailed{148}, "Network send operation failed: 148 bytes",
       "Network(SendFailed { bytes_attempted: 148 })"},
      {NE::ReceiveFailed{}, "Network receive operation failed", "Network(ReceiveFailed)"},
      {NE::Timeout{5000}, "Network operation timed out after 5000ms",
       "Network(Timeout { timeout_ms: 5000 })"},
      {NE::InvalidPacket{"short"}, "Invalid network packet: short",
       R"x(Network(InvalidPacket { reason: "short" }))x"},
      {WE::HandshakeInitiationFailed{"x"}, "Handshake initiation failed: x",
       R"x(WireGuard(HandshakeInitiationFailed { reason: "x" }))x"},
      {WE::HandshakeValidationFailed{"x"}, "Handshake validation failed: x",
       R"x(WireGuard(HandshakeValidationFailed { reason: "x" }))x"},
      {WE::HandshakeTimeout{10}, "Handshake timeout: no response from peer after 10s",
       "WireGuard(HandshakeTimeout { timeout_seconds: 10 })"},
      {WE::TunnelCreationFailed{4294967295u, "bad key"},
       "Tunnel creation failed with index 4294967295: bad key",
       R"x(WireGuard(TunnelCreationFailed { tun_index: 4294967295, reason: "bad key" }))x"},
      {WE::EncapsulationFailed{"x"}, "Packet encapsulation failed: x",
       R"x(WireGuard(EncapsulationFailed { reason: "x" }))x"},
      {WE::DecapsulationFailed{"x"}, "Packet decapsulation failed: x",
       R"x(WireGuard(DecapsulationFailed { reason: "x" }))x"},
      {WE::InvalidResult{"Tunnel not running"}, "Invalid WireGuard result: Tunnel not running",
       R"x(WireGuard(InvalidResult { result_type: "Tunnel not running" }))x"},
      {WE::KeepaliveFailed{"x"}, "Keepalive failed: x",
       R"x(WireGuard(KeepaliveFailed { reason: "x" }))x"},
      {TE::CreationFailed{"busy"}, "Failed to create TUN device: busy",
       R"x(TunDevice(CreationFailed { reason: "busy" }))x"},
      {TE::ConfigurationFailed{"x"}, "Failed to configure TUN device: x",
       R"x(TunDevice(ConfigurationFailed { reason: "x" }))x"},
      {TE::ReadFailed{}, "TUN device read operation failed", "TunDevice(ReadFailed)"},
      {TE::WriteFailed{}, "TUN device write operation failed", "TunDevice(WriteFailed)"},
      {TE::DeviceUnavailable{}, "TUN device is not available", "TunDevice(DeviceUnavailable)"},
      {TE::InvalidConfiguration{"mtu"}, "Invalid TUN device configuration: mtu",
       R"x(TunDevice(InvalidConfiguration { details: "mtu" }))x"},
      {IoError::from_errno(ENOENT), "I/O operation failed: No such file or directory (os error 2)",
       R"x(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))x"},
      {IoError::custom(IoErrorKind::Other, "tool \"x\" vanished"),
       "I/O operation failed: tool \"x\" vanished",
       R"x(Io(Custom { kind: Other, error: "tool \"x\" vanished" }))x"},
      {KorvoError::generic("line1\nline2"), "line1\nline2", R"x(Generic { message: "line1\nline2" })x"},
  };
  // Each row is checked three ways; the fmt check shows the formatter uses the display text, not
  // the debug form.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// A category's variant converts implicitly into KorvoError. to_string gives only the variant's
// message with no category wrapper, which the search for "Configuration(" confirms.
TEST(KorvoErrorRendering, NestedKindPrintsOnlyInnermostText) {
  KorvoError e = CE::ValidationFailed{"Invalid endpoint: x"};
  EXPECT_EQ(e.to_string(), "Configuration validation failed: Invalid endpoint: x");
  EXPECT_EQ(e.to_string().find("Configuration("), std::string::npos);
}

// command_failed puts the command in single quotes exactly as given, keeping inner and edge
// spaces, and leaves a trailing ": " when details are empty. The result is a Generic kind with no
// cause.
TEST(KorvoErrorConstructors, CommandFailed) {
  const std::string owned = "networksetup -setdnsservers Wi-Fi";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {owned, "exit status 1", "Command 'networksetup -setdnsservers Wi-Fi' failed: exit status 1"},
      {"route", "", "Command 'route' failed: "},
      {"  spaced  cmd ", "x", "Command '  spaced  cmd ' failed: x"},
  };
  for (const auto& [command, details, text] : cases) {
    auto e = KorvoError::command_failed(command, details);
    EXPECT_EQ(e.to_string(), text);
    EXPECT_TRUE(std::holds_alternative<KorvoError::Generic>(e.kind));
    EXPECT_EQ(e.source(), nullptr);
  }
  // A borrowed literal and an owned text behave the same.
  EXPECT_EQ(KorvoError::command_failed("ifconfig", "x"),
            KorvoError::command_failed(std::string("ifconfig"), std::string("x")));
}

// An empty Generic message renders as empty text and still has no cause, while the debug form
// shows the empty quoted string.
TEST(KorvoErrorConstructors, GenericEmptyMessage) {
  auto e = KorvoError::generic("");
  EXPECT_EQ(e.to_string(), "");
  EXPECT_EQ(e.source(), nullptr);
  EXPECT_EQ(e.debug_string(), R"x(Generic { message: "" })x");
}

// A /33 prefix is longer than an IPv4 address, so parsing fails. from_ip_network_error puts
// "Invalid IP network: " before the parser's text and files it under NetworkError::InvalidPacket,
// so the display also gains that variant's prefix.
TEST(KorvoErrorConstructors, IpNetworkParseErrorBecomesInvalidPacket) {
  auto parsed = IpNetwork::parse_v4("10.0.0.0/33");
  ASSERT_FALSE(parsed.has_value());
  auto e = KorvoError::from_ip_network_error(parsed.error());
  EXPECT_EQ(e, KorvoError(NE::InvalidPacket{"Invalid IP network: " + parsed.error()}));
  EXPECT_EQ(e.to_string(), "Invalid network packet: Invalid IP network: " + parsed.error());
}

TEST(KorvoErrorSource, CauseChain) {
  // Network(BindFailed): cause is the NetworkError itself, whose cause is the I/O error.
  KorvoError bind = NE::BindFailed{"0.0.0.0:51820", IoError::from_errno(EACCES)};
  // The first step of the chain is the category error itself, whose text equals the top error's
  // text.
  const Error* inner = bind.source();
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(dynamic_cast<const NetworkError*>(inner), nullptr);
  EXPECT_EQ(inner->to_string(), bind.to_string());
  // The second step is the I/O error held by BindFailed, and it ends the chain.
  const Error* io = inner->source();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(*dynamic_cast<const IoError*>(io), IoError::from_errno(EACCES));
  EXPECT_EQ(io->source(), nullptr);

  // Io: cause is the I/O error.
  KorvoError io_kind = IoError::from_errno(ENOENT);
  // For the Io kind the first step is already the IoError, rendered without the "I/O operation
  // failed: " prefix.
  ASSERT_NE(io_kind.source(), nullptr);
  EXPECT_EQ(io_kind.source()->to_string(), "No such file or directory (os error 2)");

  // Kinds without an inner cause.
  const KorvoError leaves[] = {CE::NoPeers{}, NE::Timeout{1}, WE::HandshakeTimeout{1},
                               TE::ReadFailed{}};
  // Even variants without a cause return the category error as the first step; only the step after
  // it is null.
  for (const auto& e : leaves) {
    ASSERT_NE(e.source(), nullptr) << e.debug_string();
    EXPECT_EQ(e.source()->source(), nullptr) << e.debug_string();
  }
  KorvoError connect = NE::ConnectionFailed{endpoint("192.0.2.1:51820"),
                                            IoError::from_errno(ECONNREFUSED)};
  // ConnectionFailed chains the same way as BindFailed: category error, then the I/O error.
  EXPECT_EQ(connect.source()->source()->to_string(), "Connection refused (os error 111)");
}

// The lambda takes the error by move and move-assigns it into received on another thread. join
// orders that write before the check, so the text must survive both moves intact.
TEST(KorvoErrorValues, MovableAcrossThreads) {
  KorvoError e = WE::InvalidResult{"Tunnel task failed"};
  KorvoError received = KorvoError::generic("");
  std::thread t([moved = std::move(e), &received]() mutable { received = std::move(moved); });
  t.join();
  EXPECT_EQ(received.to_string(), "Invalid WireGuard result: Tunnel task failed");
}

// EPERM and EACCES share PermissionDenied, and ESRCH has no kind of its own, so it falls to
// Uncategorized.
TEST(IoErrorKinds, FromErrno) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "NotFound"}, {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"},
      {EEXIST, "AlreadyExists"}, {ESRCH, "Uncategorized"}, {EAGAIN, "WouldBlock"},
      {ETIMEDOUT, "TimedOut"},
  };
  for (const auto& [err, name] : cases) EXPECT_EQ(to_string(io_error_kind_from_errno(err)), name);
  // errno is set right before last_os_error so nothing in between can overwrite it; the captured
  // code then shows in raw_os_error and in the Os debug form.
  errno = ESRCH;
  auto e = IoError::last_os_error();
  EXPECT_EQ(e.raw_os_error(), ESRCH);
  EXPECT_EQ(e.debug_string(), R"x(Os { code: 3, kind: Uncategorized, message: "No such process" })x");
}

}  // namespace
}  // namespace korvo
