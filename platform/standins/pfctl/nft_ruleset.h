#pragma once
// Enforcement of loaded pf rules with one nftables table, replaced in one transaction.

#include <string>
#include <vector>

#include "pf_rules.h"

namespace korvo::standin {

inline constexpr const char* kNftTable = "korvo_pf";

// An `nft -f` script that replaces the table with one enforcing `rules` (first match wins; pf's
// state keeping becomes a leading "ct state established,related accept").
std::string nft_replace_script(const std::vector<PfRule>& rules);
// An `nft -f` script that removes the table if present.
std::string nft_remove_script();

}  // namespace korvo::standin
