#pragma once
// The daemon's endpoint resolver: a c-ares stub resolver on given name servers or on the
// system's configuration, with one limit for a whole lookup.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "tunnel/errors.h"

namespace korvo::daemon {

inline constexpr std::chrono::milliseconds kDnsLookupTimeout{10'000};

struct DnsResolutionError {
  enum class Kind { InvalidInput, ResolutionFailed, NoIpv4Address, Timeout };
  Kind kind = Kind::ResolutionFailed;
  // InvalidInput: the refusal; ResolutionFailed: the stub resolver's error text.
  std::string text;

  static DnsResolutionError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  std::string display() const;
  bool operator==(const DnsResolutionError&) const = default;
};

class DnsResolver {
 public:
  // The provider's IPv4 resolver alone.
  static DnsResolver create(std::chrono::milliseconds timeout = kDnsLookupTimeout);
  // Exactly these servers, port 53, no search domains, default options.
  static DnsResolver with_dns_servers(const std::vector<IpAddress>& servers,
                                      std::chrono::milliseconds timeout = kDnsLookupTimeout);
  // The name servers and options of `resolv_conf`; when it cannot be read, the stub resolver's
  // own default (a server on the loopback address).
  static DnsResolver with_system_dns(const std::string& resolv_conf,
                                     std::chrono::milliseconds timeout = kDnsLookupTimeout);

  DnsResolver(DnsResolver&&) noexcept;
  DnsResolver& operator=(DnsResolver&&) noexcept;
  ~DnsResolver();

  // Checks the endpoint text ("host" or "host:port") without any lookup.
  std::expected<void, DnsResolutionError> validate_domain(std::string_view text) const;

  // Every IPv4 address of the answer for `name`, in answer order, within the lookup limit.
  std::expected<std::vector<IpAddress>, DnsResolutionError> resolve_ipv4(const std::string& name) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Channel;
  DnsResolver(std::unique_ptr<Channel> channel, std::string init_error,
              std::chrono::milliseconds timeout);
  std::unique_ptr<Channel> channel_;
  std::string init_error_;  // set when the stub resolver could not be made
  std::chrono::milliseconds timeout_;
};

// The first IPv4 address of `host` (text before its first colon); an IPv4 literal is answered
// without a query.
std::expected<IpAddress, DnsResolutionError> resolve_first_ipv4(const DnsResolver& resolver,
                                                                std::string_view host);

// The manager's error for a failed resolution of `endpoint`.
KorvoError dns_error_to_korvo_error(const DnsResolutionError& error, std::string_view endpoint);

}  // namespace korvo::daemon
