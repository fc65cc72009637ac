#pragma once
// A one-shot DNS client for tests: one UDP query, one reply (or a time-out).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace korvo::e2e {

struct DnsReply {
  int rcode = 0;                       // 0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN...
  std::vector<std::string> addresses;  // A/AAAA answers in presentation form, in order
};

// `server` is "ADDR:PORT" or "[ADDR]:PORT"; `type` is "A" or "AAAA". The error text is
// "timeout" when nothing came back in time.
std::expected<DnsReply, std::string> dns_query(const std::string& server, const std::string& name,
                                               const std::string& type,
                                               std::chrono::milliseconds timeout =
                                                   std::chrono::milliseconds(2000));

}  // namespace korvo::e2e
