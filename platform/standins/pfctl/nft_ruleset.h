#pragma once
// Enforcement of loaded pf rules with one nftables table, replaced in one transaction.

#include <cstdint>
#include <string>
#include <vector>

#include "pf_rules.h"

namespace korvo::standin {

inline constexpr const char* kNftTable = "korvo_pf";
// The conntrack mark a pass rule puts on the flow it admits; pf's state keeping becomes "a flow
// carrying this mark passes", so flows no pass rule admitted never pass on their conntrack
// state alone.
inline constexpr const char* kPassMark = "0x6b6f7276";

// The conntrack mark of flows admitted by an if-bound rule on the pf interface `on`: such a
// flow passes on its state only on that interface. The mark follows from the name alone (so a
// reload keeps a flow bound where it was admitted) and never equals kPassMark.
std::uint32_t if_bound_mark(const std::string& on);

// An `nft -f` script that replaces the table with one enforcing `rules` (first match wins) on
// the input, forward and output hooks, as pf filters every packet whichever way it goes.
std::string nft_replace_script(const std::vector<PfRule>& rules);
// An `nft -f` script that removes the table if present.
std::string nft_remove_script();

}  // namespace korvo::standin
