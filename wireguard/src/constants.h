#pragma once
// Protocol constants: message layout and the timer values of the protocol description.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvo::wg {

using namespace std::chrono_literals;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeTransport = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = 32;  // header and an empty payload's tag

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::nanoseconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::nanoseconds kRejectAfterTime = 180s;
inline constexpr std::chrono::nanoseconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::nanoseconds kRekeyTimeout = 5s;
inline constexpr std::chrono::nanoseconds kKeepaliveTimeout = 10s;
inline constexpr std::chrono::nanoseconds kCookieLifetime = 120s;
// A cookie is dropped a little before the responder rotates its secret.
inline constexpr std::chrono::nanoseconds kCookieLatency = 5s;
inline constexpr std::chrono::milliseconds kMaxJitter = 333ms;
inline constexpr int kMaxHandshakeAttempts =
    static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// Packets held while no session exists.
inline constexpr std::size_t kMaxQueuedPackets = 256;

}  // namespace korvo::wg
