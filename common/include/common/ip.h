#pragma once
// IP addresses, networks and socket addresses in the strict standard text syntax:
// IPv4 as four decimal octets without leading zeros; IPv6 as RFC 4291 text (an IPv4 tail allowed),
// no brackets and no zone. Output: IPv6 compressed as RFC 5952 recommends, lowercase.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace korvo {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint8_t, 16> octets);
  // Accepts either family; fails on anything else (no trimming).
  static std::expected<IpAddress, std::string> parse(std::string_view text);
  static std::expected<IpAddress, std::string> parse_v4(std::string_view text);
  static std::expected<IpAddress, std::string> parse_v6(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 bytes used for V4, 16 for V6.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::array<std::uint8_t, 4> v4_octets() const;
  std::size_t bit_length() const { return is_v4() ? 32 : 128; }
  bool is_unspecified() const;
  bool is_loopback() const;

  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

// An address and a prefix length, host bits kept as written.
struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix = 0;

  // "addr/prefix"; prefix as a strict decimal; prefix above the family's maximum refused.
  static std::expected<IpNetwork, std::string> parse(std::string_view text);
  // As parse, but only the one family is accepted.
  static std::expected<IpNetwork, std::string> parse_v4(std::string_view text);
  static std::expected<IpNetwork, std::string> parse_v6(std::string_view text);
  std::string to_string() const;
  // Network with host bits cleared.
  IpNetwork masked() const;
  bool contains(const IpAddress& a) const;
  auto operator<=>(const IpNetwork&) const = default;
};

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::expected<SocketAddress, std::string> parse(std::string_view text);
  // Same forms as parse.
  std::string to_string() const;
  // Fills a sockaddr_in/sockaddr_in6; returns its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static SocketAddress from_sockaddr(const sockaddr_storage& in);
  auto operator<=>(const SocketAddress&) const = default;
};

// A name macOS gives one network interface (utun3, en0, bridge100): a letter, then letters and
// digits, at most 15 characters. Nothing else can stand for an interface in a command or rule.
bool is_interface_name(std::string_view text);

}  // namespace korvo
