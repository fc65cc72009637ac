#include "common/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "common/decimal.h"

namespace korvo {

namespace {

constexpr const char* kBadV4 = "invalid IPv4 address syntax";
constexpr const char* kBadV6 = "invalid IPv6 address syntax";
constexpr const char* kBadIp = "invalid IP address syntax";
constexpr const char* kBadSocket = "invalid socket address syntax";

// Recursive-descent reader over the address grammar; every read_* either consumes what it
// recognised or leaves the position untouched.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits in the given base; at most max_digits (0: unlimited); a leading zero followed by more
  // digits only when allow_zero_prefix.
  std::optional<std::uint32_t> read_number(unsigned base, std::size_t max_digits,
                                           bool allow_zero_prefix, std::uint32_t max_value) {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size()) {
      const int d = digit(text_[pos_], base);
      if (d < 0) break;
      if (max_digits != 0 && digits == max_digits) {
        pos_ = start;
        return std::nullopt;
      }
      if (value > (max_value - static_cast<std::uint32_t>(d)) / base) {
        pos_ = start;
        return std::nullopt;
      }
      value = value * base + static_cast<std::uint32_t>(d);
      ++digits;
      ++pos_;
    }
    if (digits == 0 || (!allow_zero_prefix && digits > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !read_char('.')) {
        pos_ = start;
        return std::nullopt;
      }
      auto v = read_number(10, 3, false, 255);
      if (!v) {
        pos_ = start;
        return std::nullopt;
      }
      out[i] = static_cast<std::uint8_t>(*v);
    }
    return out;
  }

  std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    bool head_v4 = false;
    const std::size_t head_size = read_groups(head.data(), 8, head_v4);
    if (head_size == 8) return head;
    // An IPv4 tail only ends an address, never precedes "::".
    if (head_v4 || !read_char(':') || !read_char(':')) {
      pos_ = start;
      return std::nullopt;
    }
    // "::" stands for at least one zero group.
    std::array<std::uint16_t, 7> tail{};
    bool tail_v4 = false;
    const std::size_t tail_size = read_groups(tail.data(), 8 - (head_size + 1), tail_v4);
    for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
    return head;
  }

 private:
  static int digit(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
  }

  // Reads up to `limit` colon-separated groups; an IPv4 tail counts as two groups.
  std::size_t read_groups(std::uint16_t* groups, std::size_t limit, bool& ipv4_tail) {
    ipv4_tail = false;
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t before = pos_;
      if (i > 0 && !read_char(':')) return i;
      if (i + 1 < limit) {
        if (auto v4 = read_ipv4()) {
          groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
          ipv4_tail = true;
          return i + 2;
        }
      }
      auto g = read_number(16, 4, true, 0xFFFF);
      if (!g) {
        pos_ = before;
        return i;
      }
      groups[i] = static_cast<std::uint16_t>(*g);
    }
    return limit;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

IpAddress from_groups(const std::array<std::uint16_t, 8>& groups) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return IpAddress::v6(b);
}

std::string v4_text(const std::uint8_t* o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

std::expected<IpAddress, std::string> IpAddress::parse_v4(std::string_view text) {
  Reader r(text);
  auto v = r.read_ipv4();
  if (!v || !r.at_end()) return std::unexpected(kBadV4);
  return v4(*v);
}

std::expected<IpAddress, std::string> IpAddress::parse_v6(std::string_view text) {
  Reader r(text);
  auto v = r.read_ipv6();
  if (!v || !r.at_end()) return std::unexpected(kBadV6);
  return from_groups(*v);
}

std::expected<IpAddress, std::string> IpAddress::parse(std::string_view text) {
  if (auto a = parse_v4(text)) return a;
  if (auto a = parse_v6(text)) return a;
  return std::unexpected(kBadIp);
}

std::array<std::uint8_t, 4> IpAddress::v4_octets() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

bool IpAddress::is_unspecified() const {
  const std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::string IpAddress::to_string() const {
  if (is_v4()) return v4_text(bytes_.data());
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  // IPv4-mapped addresses keep their dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
    return "::ffff:" + v4_text(bytes_.data() + 12);
  // Longest run of at least two zero groups; the first one wins a tie.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::uint16_t v) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        s += kHex[d];
        started = true;
      }
    }
    return s;
  };
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(g[i]);
  }
  return out;
}

namespace {

std::expected<IpNetwork, std::string> parse_network(std::string_view text,
                                                     std::optional<IpAddress::Family> family) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::unexpected("invalid cidr format: " + std::string(text));
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);
  std::expected<IpAddress, std::string> addr =
      !family ? IpAddress::parse(addr_text)
      : *family == IpAddress::Family::V4 ? IpAddress::parse_v4(addr_text)
                                          : IpAddress::parse_v6(addr_text);
  if (!addr) return std::unexpected("invalid address: " + std::string(addr_text));
  auto prefix = parse_decimal<std::uint8_t>(prefix_text);
  if (!prefix) return std::unexpected("invalid prefix: " + to_string(prefix.error()));
  if (*prefix > addr->bit_length())
    return std::unexpected("invalid prefix: " + std::to_string(*prefix) + " (max: " +
                           std::to_string(addr->bit_length()) + ")");
  return IpNetwork{*addr, *prefix};
}

}  // namespace

std::expected<IpNetwork, std::string> IpNetwork::parse(std::string_view text) {
  return parse_network(text, std::nullopt);
}

std::expected<IpNetwork, std::string> IpNetwork::parse_v4(std::string_view text) {
  return parse_network(text, IpAddress::Family::V4);
}

std::expected<IpNetwork, std::string> IpNetwork::parse_v6(std::string_view text) {
  return parse_network(text, IpAddress::Family::V6);
}

std::string IpNetwork::to_string() const {
  return address.to_string() + "/" + std::to_string(prefix);
}

IpNetwork IpNetwork::masked() const {
  std::array<std::uint8_t, 16> b = address.bytes();
  const std::size_t bytes = address.bit_length() / 8;
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::size_t bit = i * 8;
    if (bit >= prefix) {
      b[i] = 0;
    } else if (bit + 8 > prefix) {
      b[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - bit)));
    }
  }
  IpNetwork out = *this;
  out.address = address.is_v4() ? IpAddress::v4({b[0], b[1], b[2], b[3]}) : IpAddress::v6(b);
  return out;
}

bool IpNetwork::contains(const IpAddress& a) const {
  if (a.family() != address.family()) return false;
  IpNetwork other{a, prefix};
  return other.masked().address == masked().address;
}

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  Reader r(text);
  IpAddress addr;
  if (auto v4 = r.read_ipv4()) {
    addr = IpAddress::v4(*v4);
  } else if (r.read_char('[')) {
    auto v6 = r.read_ipv6();
    if (!v6 || !r.read_char(']')) return std::unexpected(kBadSocket);
    addr = from_groups(*v6);
  } else {
    return std::unexpected(kBadSocket);
  }
  if (!r.read_char(':')) return std::unexpected(kBadSocket);
  auto port = r.read_number(10, 0, true, 65535);
  if (!port || !r.at_end()) return std::unexpected(kBadSocket);
  return SocketAddress{addr, static_cast<std::uint16_t>(*port)};
}

std::string SocketAddress::to_string() const {
  if (address.is_v4()) return address.to_string() + ":" + std::to_string(port);
  return "[" + address.to_string() + "]:" + std::to_string(port);
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, address.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr_storage& in) {
  SocketAddress out;
  if (in.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &sin->sin_addr, 4);
    out.address = IpAddress::v4(o);
    out.port = ntohs(sin->sin_port);
  } else if (in.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
    std::array<std::uint8_t, 16> o{};
    std::memcpy(o.data(), &sin6->sin6_addr, 16);
    out.address = IpAddress::v6(o);
    out.port = ntohs(sin6->sin6_port);
  }
  return out;
}

bool is_interface_name(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || text.size() > 15 || !letter(text.front())) return false;
  for (char c : text) {
    if (!letter(c) && !digit(c)) return false;
  }
  return true;
}

}  // namespace korvo
