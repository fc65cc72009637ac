/*
 * Turns kill-switch settings into the text of a pf anchor and writes it to disk. NetworkAddr and
 * NetworkEndpoint parse address texts into typed values and report each failure as an
 * InvalidConfig error. generate_pf_rules lays the Config's flags and lists out as fixed sections
 * of quick pass rules, then blocked networks, then a final block of everything else.
 * write_rules_file writes that text into a regular file opened without following links. It then
 * hands the path to validate_anchor_file, so a bad rule set is caught before anything loads it.
 */
#include "killswitch/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/decimal.h"
#include "common/text.h"
#include "killswitch/macos/pf_config.h"

namespace korvo::killswitch {
namespace {

// The address parser's own message, whatever the shared parser words it.
constexpr const char* kInvalidIpSyntax = "invalid IP address syntax";

// Every address failure reads the same whatever the input, "Invalid IP address: invalid IP address
// syntax", as InvalidConfig.
std::expected<IpAddress, KillSwitchError> parse_ip(std::string_view text) {
  auto ip = IpAddress::parse(text);
  if (!ip) {
    return std::unexpected(
        KillSwitchError::invalid_config(std::string("Invalid IP address: ") + kInvalidIpSyntax));
  }
  return *ip;
}

// Closes the descriptor when it leaves scope, so every return path in write_rules_file closes the
// file once; copying is deleted so no second close can happen.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Writes a to line and a from line for one protocol, with an IPv6 address bare: udp with
// 2001:db8::9 and 51820 gives "pass quick proto udp to 2001:db8::9 port 51820" and the matching
// from line.
void append_endpoint_lines(std::string& out, const char* proto, const NetworkEndpoint& ep) {
  const std::string target = ep.ip.to_string() + " port " + std::to_string(ep.port) + "\n";
  out += std::string("pass quick proto ") + proto + " to " + target;
  out += std::string("pass quick proto ") + proto + " from " + target;
}

}  // namespace

std::expected<NetworkAddr, KillSwitchError> NetworkAddr::from_cidr(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view addr_part = text.substr(0, slash);
  auto ip = parse_ip(addr_part);
  if (!ip) return std::unexpected(ip.error());
  NetworkAddr result{*ip, std::nullopt};
  if (slash == std::string_view::npos) return result;

  // The prefix is parsed into a uint8_t, so "256" fails here as too large, before the per-family
  // check below.
  auto prefix = parse_decimal<std::uint8_t>(text.substr(slash + 1));
  if (!prefix) {
    return std::unexpected(
        KillSwitchError::invalid_config("Invalid prefix length: " + to_string(prefix.error())));
  }
  if (*prefix > ip->bit_length()) {
    return std::unexpected(KillSwitchError::invalid_config(
        "Invalid prefix length " + std::to_string(*prefix) + " for " + ip->to_string()));
  }
  result.prefix = *prefix;
  return result;
}

std::string NetworkAddr::to_pf_rule() const {
  std::string text = ip.to_string();
  if (prefix) text += "/" + std::to_string(*prefix);
  return text;
}

std::expected<NetworkEndpoint, KillSwitchError> NetworkEndpoint::from_str_with_protocol(
    std::string_view text, Protocol protocol) {
  if (auto sa = SocketAddress::parse(text)) return NetworkEndpoint{sa->address, sa->port, protocol};

  // The ordinary forms are taken above; this path picks the message for a bad one.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(
        KillSwitchError::invalid_config("Expected format: IP:port (e.g., 1.1.1.1:51820)"));
  }
  const std::string_view host = text.substr(0, colon);
  // rfind took the last colon, so a colon left in the host means an unbracketed IPv6 address.
  // "2001:db8::1:443" would split into "2001:db8::1" and "443", and it is refused rather than
  // guessed.
  if (host.find(':') != std::string_view::npos) {
    return std::unexpected(KillSwitchError::invalid_config(
        "IPv6 addresses must be enclosed in brackets when specifying port (e.g., [::1]:8080)"));
  }
  auto ip = parse_ip(host);
  if (!ip) return std::unexpected(ip.error());
  // The port is a uint16_t, so "70000" fails as too large and an empty text after the colon fails
  // as empty.
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) {
    return std::unexpected(
        KillSwitchError::invalid_config("Invalid port: " + to_string(port.error())));
  }
  return NetworkEndpoint{*ip, *port, protocol};
}

// Sections come in a fixed order, and each written section ends with a blank line. Every rule is
// quick, so pf stops at the first match, and an address both allowed and blocked passes because
// the pass sections come first. The final block line is always written, so a default Config blocks
// everything but loopback.
std::string generate_pf_rules(const Config& config) {
  std::string out;
  if (config.allow_loopback) {
    out += "# Allow loopback\n";
    out += "pass quick on lo0 all\n";
    out += "\n";
  }
  if (config.allow_dhcp) {
    out += "# Allow DHCP\n";
    out += "pass quick proto udp from any port 67 to any port 68\n";
    out += "pass quick proto udp from any port 68 to any port 67\n";
    out += "\n";
  }
  if (config.allow_dns) {
    out += "# Allow DNS\n";
    out += "pass quick proto tcp to any port 53\n";
    out += "pass quick proto udp to any port 53\n";
    out += "\n";
  }
  if (!config.allowed.empty()) {
    out += "# Allowed IPs/networks\n";
    for (const auto& addr : config.allowed) {
      out += "pass quick to " + addr.to_pf_rule() + "\n";
      out += "pass quick from " + addr.to_pf_rule() + "\n";
    }
    out += "\n";
  }
  // The rules name the one tunnel interface (macOS's pf has no group of every utunN), and bind
  // their states to it, so a flow admitted there never continues on another interface. Without
  // an interface (or with a text that is none) the section is left out: nothing of these passes.
  if (!config.tunnel_only.empty() && config.tunnel_interface &&
      is_interface_name(*config.tunnel_interface)) {
    const std::string on = "pass quick on " + *config.tunnel_interface;
    out += "# Allowed on tunnel interfaces only\n";
    for (const auto& addr : config.tunnel_only) {
      out += on + " to " + addr.to_pf_rule() + " keep state (if-bound)\n";
      out += on + " from " + addr.to_pf_rule() + " keep state (if-bound)\n";
    }
    out += "\n";
  }
  // Both writes the TCP pair before the UDP pair, so one Both endpoint yields four lines.
  if (!config.endpoints.empty()) {
    out += "# Allowed endpoints (IP:port)\n";
    for (const auto& ep : config.endpoints) {
      if (ep.protocol == Protocol::Tcp || ep.protocol == Protocol::Both) {
        append_endpoint_lines(out, "tcp", ep);
      }
      if (ep.protocol == Protocol::Udp || ep.protocol == Protocol::Both) {
        append_endpoint_lines(out, "udp", ep);
      }
    }
    out += "\n";
  }
  if (!config.blocked.empty()) {
    out += "# Blocked IPs/networks\n";
    for (const auto& addr : config.blocked) {
      out += "block quick to " + addr.to_pf_rule() + "\n";
      out += "block quick from " + addr.to_pf_rule() + "\n";
    }
    out += "\n";
  }
  out += "# Block all other traffic\n";
  out += "block drop quick all\n";
  return out;
}

// Opens, checks, fills and then validates the file, in that order. A text that fails validation
// therefore stays on disk, and a failure after open leaves the file truncated or partly written.
std::expected<void, KillSwitchError> write_rules_file(const Config& config,
                                                      const std::string& path,
                                                      const Pfctl& pfctl) {
  const std::string text = generate_pf_rules(config);

  // Never follow a planted symlink, never block on a FIFO; the mode is set explicitly so the
  // file is root-writable and world-readable whatever the umask.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             0644);
  // O_NOFOLLOW makes a symlink at the last component fail here, and a missing folder fails with
  // ENOENT. The mode given with O_CREAT applies only to a new file, so an existing file is checked
  // below.
  if (fd < 0) {
    return std::unexpected(
        KillSwitchError::command_failed("Failed to create rules file: " + os_error_text(errno)));
  }
  FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(
        KillSwitchError::command_failed("Failed to create rules file: " + os_error_text(errno)));
  }
  // Anything but a regular file, such as a FIFO opened without blocking, is refused with EINVAL's
  // text.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        KillSwitchError::command_failed("Failed to create rules file: " + os_error_text(EINVAL)));
  }
  // Masking with 07777 compares permission and special bits, so a file left at 0600 or with setuid
  // set is brought back to 0644; a file already at 0644 skips fchmod.
  if ((st.st_mode & 07777) != 0644 && ::fchmod(fd, 0644) != 0) {
    return std::unexpected(
        KillSwitchError::command_failed("Failed to create rules file: " + os_error_text(errno)));
  }

  // write may take fewer bytes than asked, so the loop drops what was written and retries the
  // rest, and repeats unchanged after EINTR.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          KillSwitchError::command_failed("Failed to write rules file: " + os_error_text(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // pfctl checks the finished file while the descriptor is still open; FileCloser closes it after
  // this returns.
  return validate_anchor_file(pfctl, path);
}

}  // namespace korvo::killswitch
