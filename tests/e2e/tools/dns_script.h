#pragma once
// The responder's script: what to answer for each name. Format (one rule per line):
//
//   # comment                                 blank lines and comments are ignored
//   NAME A ADDRESS [ADDRESS...] [delay=MS] [ttl=S]
//   NAME AAAA ADDRESS [ADDRESS...] [delay=MS] [ttl=S]
//   NAME NXDOMAIN [delay=MS]
//   NAME SERVFAIL [delay=MS]
//   NAME SILENT                               no reply at all (the query is still logged)
//
// NAME is matched case-insensitively, a trailing dot is optional; `*` stands for every name
// that has no rule of its own. Several A/AAAA lines for one name add up. A name with only A
// rules answers an AAAA query with NOERROR and no records (and the other way round); so do
// other query types. A delay holds back only the answer of its own line's type. Names
// without any rule (and no `*`) get NXDOMAIN.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "dns_message.h"

namespace korvo::e2e::dns {

enum class Action { Answer, NxDomain, ServFail, Silent };

struct Decision {
  Action action = Action::NxDomain;
  std::vector<Answer> answers;  // Answer: may be empty (no data for the type)
  uint32_t delay_ms = 0;
};

class Script {
 public:
  // Errors read "line N: ...".
  static std::expected<Script, std::string> parse(const std::string& text);

  Decision decide(const std::string& name, uint16_t qtype) const;

 private:
  struct Rule {
    Action action = Action::Answer;
    uint16_t type = 0;  // A/AAAA rules
    std::vector<std::vector<uint8_t>> addresses;
    uint32_t delay_ms = 0;
    uint32_t ttl = 60;
  };
  std::map<std::string, std::vector<Rule>> rules_;
};

}  // namespace korvo::e2e::dns
